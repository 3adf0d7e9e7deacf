/*
 * Implements the file helpers with POSIX calls. WriteFile creates or truncates the file with mode
 * 0600 and can fsync it. WriteFileAtomic uses WriteFile on a ".tmp" sibling and then renames that
 * over the target. Interrupted reads and writes are retried.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace base {
namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked for, so the loop goes on from done until every byte is
    // written.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view data, bool sync) {
  // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SystemError("open", path, errno);
  Status status = WriteAll(fd, data, path);
  if (status.ok() && sync && ::fsync(fd) != 0) status = SystemError("sync", path, errno);
  // The file is always closed, and a close error is reported only when nothing failed before it.
  if (::close(fd) != 0 && status.ok()) status = SystemError("close", path, errno);
  return status;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first, because close may overwrite it.
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Status WriteFileOwnerOnly(const std::string& path, std::string_view data) {
  return WriteFile(path, data, false);
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string temp = path + ".tmp";
  if (auto status = WriteFile(temp, data, true); !status.ok()) return status;
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return SystemError("rename", temp, err);
  }
  return Ok();
}

Status MakeDirs(const std::string& path, unsigned mode) {
  std::error_code ec;
  std::filesystem::path target(path);
  std::filesystem::path built;
  // Builds the path one component at a time, so "/a/b" becomes "/", "/a", "/a/b", and creates only
  // the missing ones. EEXIST is accepted in case another process made the directory meanwhile.
  for (const auto& part : target) {
    built /= part;
    if (built.empty() || std::filesystem::is_directory(built, ec)) continue;
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return SystemError("mkdir", built.string(), errno);
    }
  }
  // A target that exists but is not a directory is reported as ENOTDIR.
  if (!std::filesystem::is_directory(target, ec)) return SystemError("mkdir", path, ENOTDIR);
  return Ok();
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace base
