/*
 * Ends stale copies of this program on Linux by reading /proc. KillZombieProcesses picks processes
 * of the same user and executable that hold the lock file open, and adds their descendants. It
 * sends SIGTERM and waits up to kGracePeriod, then sends SIGKILL to the rest and waits up to
 * kKillWait. The helpers read process state, parents, owners and open files from /proc.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "platform/instance_lock_linux.h"
#include "platform/process_cleanup.h"

namespace platform {
namespace {

// A process that ignores SIGTERM for this long is killed outright.
constexpr auto kGracePeriod = std::chrono::seconds(3);
constexpr auto kKillWait = std::chrono::seconds(3);

std::string ProcPath(pid_t pid, const char* entry) {
  return "/proc/" + std::to_string(pid) + "/" + entry;
}

// A replaced executable reads "<path> (deleted)"; it is still the same
// program for our purpose (an update replaced the file under it).
std::string ExecutableOf(pid_t pid) {
  char buf[4096];
  // Pid 0 reads this process's own link. readlink adds no terminating zero, so the length it
  // returns is used to build the string.
  ssize_t n =
      readlink(pid == 0 ? "/proc/self/exe" : ProcPath(pid, "exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  // "/opt/app/bin (deleted)" becomes "/opt/app/bin".
  if (exe.size() > deleted.size() && exe.ends_with(deleted))
    exe.resize(exe.size() - deleted.size());
  return exe;
}

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return pids;
  while (dirent* entry = readdir(dir)) {
    char* end = nullptr;
    // Only all-digit entries count; names such as "self" parse to 0 or leave text behind, and are
    // skipped.
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid > 0 && end != nullptr && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(dir);
  return pids;
}

// The state letter and the parent, from /proc/<pid>/stat (after the name,
// which may itself hold blanks and parentheses).
bool ReadStat(pid_t pid, char& state, pid_t& parent) {
  std::ifstream in(ProcPath(pid, "stat"));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' ends the name, so "12 (a) b) S 1 ..." leaves " S 1", giving state S and parent 1.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(text.substr(close + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

bool OwnedByUs(pid_t pid) {
  struct stat st;
  // The owner of the /proc/<pid>/ directory is compared with this process's real user id.
  return stat(ProcPath(pid, "").c_str(), &st) == 0 && st.st_uid == getuid();
}

bool HoldsOpen(pid_t pid, const struct stat& file) {
  const std::string fdDir = ProcPath(pid, "fd");
  DIR* dir = opendir(fdDir.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    struct stat st;
    // stat follows each descriptor link to its file; device and inode must match the lock's,
    // whatever path opened it.
    if (stat((fdDir + "/" + entry->d_name).c_str(), &st) == 0 && st.st_dev == file.st_dev &&
        st.st_ino == file.st_ino) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool Ended(pid_t pid) {
  // kill with signal 0 only checks that the process exists; ESRCH means there is no such process.
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char state = 0;
  pid_t parent = 0;
  // Gone, or a corpse its parent has not collected yet.
  return !ReadStat(pid, state, parent) || state == 'Z' || state == 'X';
}

void AddDescendants(std::set<pid_t>& victims) {
  std::vector<std::pair<pid_t, pid_t>> parentOf;
  for (pid_t pid : AllProcesses()) {
    char state = 0;
    pid_t parent = 0;
    if (ReadStat(pid, state, parent)) parentOf.emplace_back(pid, parent);
  }
  // Passes repeat until one adds nothing, so grandchildren listed before their parents are still
  // found.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parentOf) {
      if (victims.count(parent) != 0 && victims.insert(pid).second) grew = true;
    }
  }
}

bool WaitEnded(const std::set<pid_t>& pids, std::chrono::steady_clock::duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (pid_t pid : pids) all = all && Ended(pid);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Polls every 20 ms until all have ended or the limit passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

long CurrentProcessId() {
  return static_cast<long>(getpid());
}

base::Result<int> KillZombieProcesses(const InstanceIdentity& identity, long exceptPid) {
  const std::string lockPath = LockFilePath(identity);
  struct stat lock;
  // No lock file means there is no holder to end.
  if (stat(lockPath.c_str(), &lock) != 0) return 0;
  const std::string self = ExecutableOf(0);
  if (self.empty()) return base::SystemError("readlink", "/proc/self/exe", errno);

  const pid_t me = getpid();
  std::set<pid_t> victims;
  for (pid_t pid : AllProcesses()) {
    if (pid == me || pid == exceptPid || !OwnedByUs(pid)) continue;
    if (ExecutableOf(pid) == self && HoldsOpen(pid, lock)) victims.insert(pid);
  }
  if (victims.empty()) return 0;
  AddDescendants(victims);
  // This process, or exceptPid, may itself descend from a victim, so both are taken out again.
  victims.erase(me);
  victims.erase(static_cast<pid_t>(exceptPid));

  for (pid_t pid : victims) {
    // A process that is already gone (ESRCH) is not an error.
    if (kill(pid, SIGTERM) != 0 && errno != ESRCH) {
      return base::Error("kill " + std::to_string(pid) + ": " + std::strerror(errno));
    }
    // A stopped process would never see the SIGTERM.
    kill(pid, SIGCONT);
  }
  if (!WaitEnded(victims, kGracePeriod)) {
    for (pid_t pid : victims) {
      if (!Ended(pid)) kill(pid, SIGKILL);
    }
    if (!WaitEnded(victims, kKillWait)) {
      return base::Error("kill: processes still running after SIGKILL");
    }
  }
  // The count includes descendants and processes that ended before the signal reached them.
  return static_cast<int>(victims.size());
}

}  // namespace platform
