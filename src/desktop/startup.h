#pragma once

#include <string>
#include <vector>

#include "desktop/config.h"

namespace desktop {

// What the first stretch of start-up hands to the rest of the program.
struct StartupResult {
  Config config;
  std::string configPath;
  std::string dataDir;
  bool noOpen = false;
};

// Parses the command line, settles the paths, creates the data directory,
// migrates an older install, loads (and on first run writes) config.json.
// Ends the process itself for --help (0), a bad command line (2) and fatal
// start-up errors (1, through the fatal box).
StartupResult RunStartupStretch(const std::vector<std::string>& args);

// Older install folders that may hold settings, in the order they are tried.
std::vector<std::string> OldInstallFolders();

}  // namespace desktop
