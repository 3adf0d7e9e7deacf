#include "support/file_wait.h"

#include <thread>

#include "base/files.h"

#ifdef __linux__
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace testsupport {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

bool LookForFile(const std::string& path, Deadline deadline) {
  while (!base::PathExists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

#ifdef __linux__
// False when no watch could be set up (the per-user inotify limit is low and
// shared with every browser a test starts).
bool WatchForFile(const std::string& path, Deadline deadline, bool& found) {
  const auto slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  if (::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
    ::close(fd);
    return false;
  }
  // The watch is in place before each look, so a file that appears between
  // the look and the poll still wakes the poll.
  while (!(found = base::PathExists(path))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
    char events[4096];
    while (::read(fd, events, sizeof events) > 0) {
    }
  }
  ::close(fd);
  return true;
}
#endif

}  // namespace

bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
#ifdef __linux__
  bool found = false;
  if (WatchForFile(path, deadline, found)) return found;
#endif
  return LookForFile(path, deadline);
}

}  // namespace testsupport
