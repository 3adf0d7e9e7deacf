/*
 * Turns the argument list into Flags. ParseCommandLine walks the arguments until the first
 * non-flag or "--" and accepts -h/-help, a boolean -no-open, and the string flags -config and
 * -storage, each with one or two dashes. The first problem ends parsing through Fail with a
 * message. Usage returns the matching help text.
 */
#include "desktop/command_line.h"

namespace desktop {
namespace {

// Only these twelve spellings are accepted. Anything else, such as "yes" or an empty string,
// leaves out unchanged and returns false.
bool ParseBool(const std::string& text, bool& out) {
  if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" ||
      text == "True") {
    out = true;
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" ||
      text == "False") {
    out = false;
    return true;
  }
  return false;
}

ParsedCommandLine Fail(std::string error) {
  ParsedCommandLine result;
  result.outcome = ParsedCommandLine::Outcome::kError;
  result.error = std::move(error);
  return result;
}

}  // namespace

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  ParsedCommandLine result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends flag parsing, and the remaining
    // arguments are left unread.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string name = arg.substr(dashes);
    // Rejects names like "---x" or "-=x". A valid "--config=a" becomes the name "config=a" here,
    // which is then split at its first "=" into the name "config" and the value "a".
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    // Help wins at once, even after other flags, and any flags after it are not checked.
    if (name == "h" || name == "help") {
      result.outcome = ParsedCommandLine::Outcome::kHelp;
      return result;
    }
    if (name == "no-open") {
      bool on = true;
      // A bare -no-open means true, and the following argument is never taken as its value. Only
      // the =value form can turn it off, as in -no-open=false.
      if (hasValue && !ParseBool(value, on)) {
        return Fail("invalid boolean value \"" + value + "\" for -no-open");
      }
      result.flags.noOpen = on;
      continue;
    }
    if (name != "config" && name != "storage")
      return Fail("flag provided but not defined: -" + name);
    if (!hasValue) {
      // A string flag without "=" takes the next argument verbatim, even one that starts with a
      // dash: "-config -storage" sets config to "-storage". A repeated flag keeps its last value.
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    (name == "config" ? result.flags.config : result.flags.storage) = value;
  }
  return result;
}

std::string Usage(const std::string& program) {
  return "Usage of " + program +
         ":\n"
         "  -config string\n"
         "    \tconfig file path (default: <exe>/config.json)\n"
         "  -no-open\n"
         "    \tdon't open browser on start\n"
         "  -storage string\n"
         "    \tdata dir for ACME state (default: <exe>/data)\n";
}

}  // namespace desktop
