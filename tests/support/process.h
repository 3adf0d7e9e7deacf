#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

// A program running in the background with both output streams captured,
// for tests that talk to it while it runs and then watch it end. Killed if
// still running when the object goes away, with what it started.
class Program {
 public:
  // `env`: extra variables; an empty value removes the variable.
  Program(const std::string& binary, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& workDir = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  void Signal(int sig);
  // The exit status; none when it has not ended in time or ended by signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

  std::string Out() const;
  std::string Err() const;

 private:
  TempDir capture_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not exit normally in time
  std::string out;
  std::string err;
};

// Runs a program to completion (at most a minute) and captures its output.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& workDir = "");

// Polls `condition` every few milliseconds until it holds or time runs out.
template <typename F>
bool Eventually(F&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    struct timespec ts {
      0, 5 * 1000 * 1000
    };
    nanosleep(&ts, nullptr);
  }
  return condition();
}

}  // namespace testsupport
