/*
 * Runs a child with stdin from /dev/null and its output streams sent to files in a private
 * temporary folder. Program forks and execs when it is constructed. Running reaps the child
 * without blocking and caches its status, which Wait turns into an exit code. The destructor kills
 * the child's whole process group, and RunProcess combines these steps for a run to completion.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Program::Program(const std::string& binary, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, const std::string& workDir) {
  std::string outPath = capture_.File("out"), errPath = capture_.File("err");
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, so that what it starts (a Windows program under
    // a display and wine is three processes deep) goes with it.
    setpgid(0, 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The test runner may have signals blocked; the program sets its own.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& [key, value] : env) {
      if (value.empty()) {
        unsetenv(key.c_str());
      } else {
        setenv(key.c_str(), value.c_str(), 1);
      }
    }
    // 126 marks a failed chdir and 127 a failed exec, so the exit code tells the two apart.
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv does no PATH search, so binary must be a path to the file.
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  // Also here: the destructor may run before the child gets to it.
  if (pid_ > 0) setpgid(pid_, pid_);
}

Program::~Program() {
  if (pid_ > 0 && Running()) {
    // A negative pid targets the group made at fork; signalling the single process is the fallback
    // when that fails.
    if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

void Program::Signal(int sig) {
  // Only the main process gets the signal, not the rest of its group; once it has been reaped,
  // nothing is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

bool Program::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  pid_t got = waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    // A pid can be reaped only once, so the status is kept and later calls answer from reaped_.
    reaped_ = true;
    status_ = status;
    return false;
  }
  return true;
}

std::optional<int> Program::Wait(std::chrono::milliseconds timeout) {
  if (!Eventually([&] { return !Running(); }, timeout)) return std::nullopt;
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::string Program::Out() const {
  return Slurp(capture_.File("out"));
}
std::string Program::Err() const {
  return Slurp(capture_.File("err"));
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env,
                         const std::string& workDir) {
  Program running(program, args, env, workDir);
  ProcessResult result;
  result.exitCode = running.Wait(std::chrono::minutes(1)).value_or(-1);
  result.out = running.Out();
  result.err = running.Err();
  return result;
}

}  // namespace testsupport
