#pragma once

#include <string>
#include <vector>

namespace desktop {

struct Flags {
  std::string config;   // settings file; empty = <exe>/config.json
  std::string storage;  // data directory; empty = <exe>/data
  bool noOpen = false;  // don't open the dashboard window at start
};

struct ParsedCommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  std::string error;  // what was wrong, for kError
};

// Single- or double-dash flags; a value after "=" or as the next argument;
// parsing stops at the first argument that is not a flag or after "--".
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string Usage(const std::string& program);

}  // namespace desktop
