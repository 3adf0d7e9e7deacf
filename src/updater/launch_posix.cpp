#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/product.h"
#include "updater/updater.h"

namespace updater {
namespace {

// Closes every descriptor from `first` on except the two kept.
void CloseFrom(int first, int keepA, int keepB) {
  int low = keepA < keepB ? keepA : keepB;
  int high = keepA < keepB ? keepB : keepA;
#if defined(__linux__) && defined(__GLIBC__)
  if (low > first) close_range(first, low - 1, 0);
  if (high > low + 1) close_range(low + 1, high - 1, 0);
  close_range(high + 1, ~0U, 0);
#else
  for (int fd = first; fd < 1024; ++fd) {
    if (fd != low && fd != high) close(fd);
  }
#endif
}

void CloseQuietly(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

std::string Base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += digits[(v >> shift) & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += digits[(v >> 18) & 63];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

constexpr std::string_view kCallerPrefix = "VANDRO_UPDATE_FROM_";

// The installer's environment: ours, plus how this program was started.
// The dashboard quits the program right after the launch, often before the
// installer has unpacked and looked for it; without this it could not
// start the program again. The command line goes as the installer reads
// command lines, one argument per line, base64-encoded.
std::vector<std::string> InstallerEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).substr(0, kCallerPrefix.size()) != kCallerPrefix)
      env.emplace_back(*entry);
  }
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  char cwd[PATH_MAX];
  if (!cmdline.ok() || cmdline->empty() || getcwd(cwd, sizeof cwd) == nullptr) return env;
  std::string lines = *cmdline;
  for (char& c : lines) {
    if (c == '\0') c = '\n';
  }
  env.push_back(std::string(kCallerPrefix) + "PID=" + std::to_string(getpid()));
  env.push_back(std::string(kCallerPrefix) + "CWD=" + cwd);
  env.push_back(std::string(kCallerPrefix) + "ARGS=" + Base64(lines));
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Only async-signal-safe calls between fork and exec: the parent has other
// threads whose locks may be held at the moment of the fork.
[[noreturn]] void RunInstaller(int programFd, char* const* argv, char* const* envp, int errFd) {
  int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) {
    int err = errno;
    (void)!write(errFd, &err, sizeof err);
    _exit(127);
  }
  // Our sockets (the dashboard's listener among them) must not live on in
  // the installer, or the restarted program could not bind again.
  CloseFrom(3, errFd, programFd);
  // The descriptor, not the name: it was opened on the file before its
  // digest was checked, so a file put in its place since cannot run. A
  // script's interpreter reads it through /dev/fd/N, so it stays open
  // across the exec.
  int flags = fcntl(programFd, F_GETFD);
  if (flags >= 0) fcntl(programFd, F_SETFD, flags & ~FD_CLOEXEC);
  fexecve(programFd, argv, envp);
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

base::Result<std::unique_ptr<InstallerFile>> InstallerFile::Create(const std::string& dir,
                                                                   const std::string& name) {
  // A folder only we can enter: no other user can plant, swap or read
  // anything in it, whatever they left at predictable names beside it.
  const std::string pattern = base::JoinPath(dir, std::string(base::kUpdateFilePrefix) + "XXXXXX");
  std::string folderTemplate = pattern;
  if (mkdtemp(folderTemplate.data()) == nullptr)
    return base::SystemError("mkdtemp", pattern, errno);
  std::unique_ptr<InstallerFile> file(new InstallerFile());
  file->folder_ = folderTemplate;
  file->path_ = base::JoinPath(folderTemplate, name);
  file->writer_ =
      open(file->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRWXU);
  if (file->writer_ < 0) {
    int err = errno;
    rmdir(file->folder_.c_str());
    return base::SystemError("open", file->path_, err);
  }
  // Runnable by its owner whatever the umask says.
  if (fchmod(file->writer_, S_IRWXU) != 0) {
    int err = errno;
    file->Discard();
    return base::SystemError("chmod", file->path_, err);
  }
  // The descriptor the launch will execute, taken on the file just created.
  file->reader_ = open(file->path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat written {
  }, launched{};
  if (file->reader_ < 0 || fstat(file->writer_, &written) != 0 ||
      fstat(file->reader_, &launched) != 0 || written.st_dev != launched.st_dev ||
      written.st_ino != launched.st_ino) {
    int err = file->reader_ < 0 ? errno : EEXIST;
    file->Discard();
    return base::SystemError("open", file->path_, err);
  }
  return file;
}

InstallerFile::~InstallerFile() {
  CloseQuietly(writer_);
  CloseQuietly(reader_);
}

base::Status InstallerFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(writer_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::SystemError("write", path_, errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return base::Ok();
}

base::Status InstallerFile::FinishWriting() {
  // An executable that is still open for writing cannot be started.
  int fd = writer_;
  writer_ = -1;
  if (close(fd) != 0) return base::SystemError("close", path_, errno);
  return base::Ok();
}

void InstallerFile::Discard() {
  CloseQuietly(writer_);
  CloseQuietly(reader_);
  unlink(path_.c_str());
  if (!folder_.empty()) rmdir(folder_.c_str());
}

base::Status launchInstallerDetached(const InstallerFile& installer,
                                     const std::vector<std::string>& args) {
  const std::string& path = installer.path();
  if (installer.reader_ < 0) return base::SystemError("exec", path, EBADF);

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(path);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv = Pointers(owned);
  std::vector<std::string> environment = InstallerEnvironment();
  std::vector<char*> envp = Pointers(environment);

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
    if (grandchild == 0) RunInstaller(installer.reader_, argv.data(), envp.data(), errPipe[1]);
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
