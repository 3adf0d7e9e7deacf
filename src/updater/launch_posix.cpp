#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"
#include "updater/updater.h"

namespace updater {
namespace {

void CloseFrom(int first, int keep) {
#if defined(__linux__) && defined(__GLIBC__)
  if (keep > first) close_range(first, keep - 1, 0);
  close_range(keep + 1, ~0U, 0);
#else
  for (int fd = first; fd < 1024; ++fd) {
    if (fd != keep) close(fd);
  }
#endif
}

// Only async-signal-safe calls between fork and exec: the parent has other
// threads whose locks may be held at the moment of the fork.
[[noreturn]] void RunInstaller(const char* path, char* const* argv, int errFd) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    int err = errno;
    (void)!write(errFd, &err, sizeof err);
    _exit(127);
  }
  // Our sockets (the dashboard's listener among them) must not live on in
  // the installer, or the restarted program could not bind again.
  CloseFrom(3, errFd);
  execv(path, argv);
  int err = errno;
  (void)!write(errFd, &err, sizeof err);
  _exit(127);
}

}  // namespace

std::string defaultTempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

long long currentProcessId() {
  return static_cast<long long>(getpid());
}

base::Status launchInstallerDetached(const std::string& path,
                                     const std::vector<std::string>& args) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::SystemError("stat", path, errno);
  if (chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
    return base::SystemError("chmod", path, errno);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // The exec's outcome travels back through a close-on-exec pipe: end of
  // file means the installer is running, four bytes are the errno of the
  // failed exec.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return base::SystemError("pipe", path, errno);

  pid_t child = fork();
  if (child < 0) {
    int err = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    return base::SystemError("fork", path, err);
  }
  if (child == 0) {
    // Middle process: a new session without a terminal, then a grandchild
    // that init adopts, so the installer never becomes our zombie and never
    // gets our terminal's signals.
    close(errPipe[0]);
    setsid();
    pid_t grandchild = fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!write(errPipe[1], &err, sizeof err);
      _exit(127);
    }
    if (grandchild == 0) RunInstaller(argv[0], argv.data(), errPipe[1]);
    _exit(0);
  }
  close(errPipe[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int execErr = 0;
  ssize_t got;
  do {
    got = read(errPipe[0], &execErr, sizeof execErr);
  } while (got < 0 && errno == EINTR);
  close(errPipe[0]);
  if (got == static_cast<ssize_t>(sizeof execErr)) return base::SystemError("exec", path, execErr);
  return base::Ok();
}

}  // namespace updater
