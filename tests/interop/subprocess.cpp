/*
 * Runs a child through posix_spawn with its three standard streams on pipes, while two reader
 * threads drain stdout and stderr into buffers shared under one mutex and signal a condition
 * variable on each chunk. WaitForLine and WaitForStderr block on that condition variable until the
 * text appears, the stream ends or time runs out. Reap, Running and Wait collect the exit status
 * with waitpid. The destructor kills a child still running, closes stdin and joins the readers;
 * Run wraps the whole cycle for a program that only has to finish.
 */
#include "interop/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

// posix_spawn is handed the parent's environment explicitly.
extern char** environ;

namespace interop {

Subprocess::Subprocess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2], err[2];
  // Every pipe is close-on-exec, so the child keeps only the dup2 copies on 0, 1 and 2, which do
  // not carry the flag. On an early return pid_ stays -1 and started() is false.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) return;
  if (pipe2(err, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> argv;
  // argv[0] is the program as given, and the array ends with the null pointer exec requires.
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number rather than setting errno, hence rc is reported directly;
  // it does not search PATH, so program must be a path.
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent drops the child's ends; otherwise the readers would never see end-of-file after the
  // child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdinFd_ = in[1];
  // Both streams are marked closed so waits return at once rather than at their timeout.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    close(stdinFd_);
    stdinFd_ = -1;
    stderr_ = "spawn " + program + " failed: errno " + std::to_string(rc);
    outClosed_ = true;
    errClosed_ = true;
    return;
  }
  pid_ = pid;
  outThread_ = std::thread([this, fd = out[0]] { ReadLoop(fd, true); });
  errThread_ = std::thread([this, fd = err[0]] { ReadLoop(fd, false); });
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    Reap(true);
  }
  CloseStdin();
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
}

// Stdout is split at '\n' with an unterminated tail kept in partial_: reads "ab\nc" then "d\n"
// give lines "ab" and "cd". Stderr is kept whole. A read error other than EINTR ends the loop like
// end-of-file.
void Subprocess::ReadLoop(int fd, bool isStdout) {
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> lock(mu_);
    if (!isStdout) {
      stderr_.append(buf, n);
      cv_.notify_all();
      continue;
    }
    partial_.append(buf, n);
    size_t pos;
    while ((pos = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, pos));
      partial_.erase(0, pos + 1);
    }
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard<std::mutex> lock(mu_);
  if (isStdout) {
    // A last line without a newline is still delivered once output ends.
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    outClosed_ = true;
  } else {
    errClosed_ = true;
  }
  cv_.notify_all();
}

std::string Subprocess::WaitForLine(const std::function<bool(const std::string&)>& match,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // checked persists across wakeups, so each line is tested once, including lines that arrived
  // before the call.
  size_t checked = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (; checked < lines_.size(); ++checked) {
      if (match(lines_[checked])) return lines_[checked];
    }
    if (outClosed_) return "";
    // At the deadline, lines that arrived during the final wait are still scanned once.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; checked < lines_.size(); ++checked) {
        if (match(lines_[checked])) return lines_[checked];
      }
      return "";
    }
  }
}

bool Subprocess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_for(lock, timeout,
               [&] { return errClosed_ || stderr_.find(text) != std::string::npos; });
  // Tested again instead of trusting wait_for's result, so text that arrived just before the close
  // still counts.
  return stderr_.find(text) != std::string::npos;
}

std::vector<std::string> Subprocess::Lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string Subprocess::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_;
}

// False while the child still runs (waitpid returns 0 under WNOHANG) or when waitpid fails; a
// death by signal records -1.
bool Subprocess::Reap(bool block) {
  if (exited_) return true;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  exited_ = true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

bool Subprocess::Running() {
  return pid_ > 0 && !Reap(false);
}

void Subprocess::Signal(int sig) {
  if (pid_ > 0 && !exited_) kill(pid_, sig);
}

void Subprocess::CloseStdin() {
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
}

int Subprocess::Wait(std::chrono::milliseconds timeout) {
  // A failed spawn leaves no child to wait for.
  if (pid_ <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms, so a 60 s timeout allows about 6000 polls.
  while (!Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      Reap(true);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Joining after the reap means all output, including a final partial line, is in the buffers
  // when this returns.
  if (outThread_.joinable()) outThread_.join();
  if (errThread_.joinable()) errThread_.join();
  return status_;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              std::chrono::milliseconds timeout) {
  Subprocess p(program, args);
  // Closing stdin first lets a program that reads input see end-of-file instead of waiting.
  p.CloseStdin();
  RunResult r;
  r.exitCode = p.Wait(timeout);
  // Lines are joined back with '\n', so output lacking a final newline gains one.
  for (const auto& l : p.Lines()) r.out += l + "\n";
  r.err = p.Stderr();
  return r;
}

}  // namespace interop
