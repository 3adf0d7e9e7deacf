/*
 * Reports a fatal start-up error on stderr and, in a graphical session, also in an error dialog,
 * then ends the process with status 1. Fatal writes and flushes stderr first. ShowDialog then
 * picks zenity or kdialog from PATH, forks it and waits until it is closed. Only after that does
 * _Exit end the process without clean-up.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fatal.h"

namespace platform {
namespace {

bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs(path);
  size_t start = 0;
  // The test uses <= so the entry after the last colon is tried too: "/usr/bin:/bin" tries
  // /usr/bin, then /bin, and start then reaches 14 and the loop ends.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// A desktop session gets a real dialog; the texts travel as arguments, never
// through a shell.
void ShowDialog(const std::string& title, const std::string& msg) {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  std::vector<std::string> argv;
  if (OnPath("zenity")) {
    argv = {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + msg};
  } else if (OnPath("kdialog")) {
    argv = {"kdialog", "--title", title, "--error", msg};
  } else {
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

}  // namespace

void Fatal(const std::string& title, const std::string& msg) {
  std::fprintf(stderr, "%s\n%s\n", title.c_str(), msg.c_str());
  // _Exit does not flush stdio buffers, so the text is pushed out here.
  std::fflush(stderr);
  ShowDialog(title, msg);
  std::_Exit(1);
}

}  // namespace platform
