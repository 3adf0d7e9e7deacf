#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "platform/instance_guard.h"
#include "platform/instance_lock_linux.h"

namespace platform {
namespace {

bool IsDirectory(const char* path) {
  struct stat st;
  return path != nullptr && *path != '\0' && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LockFilePath(const InstanceIdentity& identity) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = IsDirectory(runtime) ? runtime : identity.fallbackDir;
  return base::JoinPath(dir, identity.guardName + ".lock");
}

base::Result<SingleInstance> AcquireSingleInstance(const InstanceIdentity& identity) {
  if (identity.guardName.find_first_of(std::string("/\0", 2)) != std::string::npos) {
    return base::Error("lock name " + identity.guardName + ": not a file name",
                       base::ErrorKind::kInvalidArgument);
  }
  const std::string path = LockFilePath(identity);
  // Close-on-exec: a browser or installer we start must not inherit the
  // lock and keep the next start from taking it.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::SystemError("open", path, errno);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return SingleInstance{nullptr, true};
    return base::SystemError("flock", path, err);
  }
  // The holder's id, for a person looking at the file; nothing reads it.
  std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);

  auto once = std::make_shared<std::once_flag>();
  return SingleInstance{[fd, once] { std::call_once(*once, [fd] { close(fd); }); }, false};
}

}  // namespace platform
