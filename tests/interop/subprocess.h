#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace interop {

// A child process whose stdout is read line by line while it runs and whose
// stderr is collected, so tests can wait for the lines it prints.
class Subprocess {
 public:
  Subprocess(const std::string& program, const std::vector<std::string>& args);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until a stdout line satisfies `match`; returns that line, or ""
  // when the time runs out or the output ends first.
  std::string WaitForLine(const std::function<bool(const std::string&)>& match,
                          std::chrono::milliseconds timeout);
  std::vector<std::string> Lines();
  std::string Stderr();
  // Waits until stderr holds `text`; false when the time runs out or stderr
  // ends first.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout);
  bool Running();

  void Signal(int sig);
  void CloseStdin();
  // Exit status, -1 when it ended by a signal or did not end in time (then it
  // is killed).
  int Wait(std::chrono::milliseconds timeout);

 private:
  void ReadLoop(int fd, bool isStdout);
  bool Reap(bool block);

  pid_t pid_ = -1;
  int stdinFd_ = -1;
  int status_ = -1;
  bool exited_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stderr_;
  bool outClosed_ = false;
  bool errClosed_ = false;
  std::thread outThread_, errThread_;
};

struct RunResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (killed after `timeout`) and captures its output.
RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace interop
