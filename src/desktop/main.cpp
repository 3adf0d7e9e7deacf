#include <string>
#include <vector>

#include "desktop/firewall_watch.h"
#include "desktop/lifecycle.h"
#include "desktop/startup.h"
#include "platform/quit_signals.h"

#ifdef _WIN32
#include <windows.h>
// windows.h first: shellapi.h needs its types.
#include <shellapi.h>

#include "base/unicode.h"

namespace {

// argv holds the arguments in the ANSI code page, which cannot carry every
// path; the wide command line is the one the user gave.
std::vector<std::string> ProgramArguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv + 1, argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(base::Utf8FromWide(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace
#else
namespace {

std::vector<std::string> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace
#endif

int main(int argc, char** argv) {
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  // The administrator steps of the dashboard and the uninstaller; they
  // touch nothing else.
  if (auto port = desktop::AllowFirewallRequest(args)) return desktop::RunAllowFirewallStep(*port);
  if (auto remove = desktop::RemoveFirewallRequest(args))
    return desktop::RunRemoveFirewallStep(*remove);
  platform::BlockQuitSignals();
  desktop::StartupResult startup = desktop::RunStartupStretch(args);
  desktop::RunProgram(startup);
}
