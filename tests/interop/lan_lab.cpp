/*
 * Builds an isolated two-namespace test network on Linux. EnterPrivateNetwork moves the whole
 * process into fresh network and mount namespaces, falling back to a user namespace that maps the
 * caller to root, and records success in a file-level flag. LanLab refuses to build unless that
 * flag is set. It forks a holder child that unshares one more network namespace and pauses
 * forever, then runs the ip tool directly and through nsenter into the holder's pid to create a
 * veth pair, address both ends and raise the links, and bind-mounts replacement hosts files.
 * LanHostSocket later opens sockets inside the holder's namespace, and the destructor unmounts the
 * files and kills the holder.
 */
#include "interop/lan_lab.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/process.h"

namespace interop {
namespace {

// Set only by EnterPrivateNetwork after every step succeeds; LanLab checks it because its ip
// commands and bind mounts would otherwise change the machine's real network and /etc.
bool gInPrivateNetwork = false;

// Must be called right after the failing call, before anything else can overwrite errno.
std::string Errno(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Closing before the check makes a buffered write error show in the stream state, so false covers
// open, write and flush failures.
bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Reads the current flags and adds only IFF_UP, so lo's other flags are kept; a new network
// namespace starts with lo down. A failed socket, read or set all give one "loopback up" error.
bool BringLoopbackUp(std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) error = Errno("loopback up");
  if (fd >= 0) close(fd);
  return ok;
}

// sbin is not on every user's PATH.
std::string FindProgram(const std::string& name) {
  // Directories are tried in this order; when none holds an executable file, the bare name is
  // returned unchanged.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Lays `text` over `target` for this mount namespace; false when the target
// does not exist.
bool BindOver(const std::string& target, const std::string& text, const std::string& scratch,
              std::string& error) {
  // A missing target is not an error: error is left untouched, so callers tell "absent" from
  // "failed" by whether error was set.
  if (access(target.c_str(), F_OK) != 0) return false;
  if (!WriteText(scratch, text) ||
      mount(scratch.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error = Errno("bind " + scratch + " over " + target);
    return false;
  }
  return true;
}

}  // namespace

bool EnterPrivateNetwork(std::string& error) {
  // Tried first with the caller's own privileges; the message from this attempt is kept so both
  // reasons reach the caller if the user-namespace attempt also fails.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    const std::string asRoot = Errno("unshare as root");
    // Read before entering the user namespace, because inside it the ids appear as the overflow
    // ids until the maps are written.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | CLONE_NEWNS) != 0) {
      error = asRoot + "; " + Errno("unshare in a user namespace");
      return false;
    }
    // "deny" must be written to setgroups before an unprivileged process may write gid_map; each
    // map line "0 <id> 1" maps only id 0 inside to the caller's id outside, e.g. "0 1000 1".
    if (!WriteText("/proc/self/setgroups", "deny") ||
        !WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
      error = "user namespace: cannot map this user to root";
      return false;
    }
  }
  // Mounts made from here on stay in this namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    error = Errno("make mounts private");
    return false;
  }
  if (!BringLoopbackUp(error)) return false;
  // Set last, so any earlier failure leaves the flag false.
  gInPrivateNetwork = true;
  return true;
}

bool InPrivateNetwork() {
  return gInPrivateNetwork;
}

// Failures are reported through error_ with an early return; the destructor still works because
// holderPid_ is either -1 or a child to kill.
LanLab::LanLab(const std::vector<std::string>& hosts) {
  if (!gInPrivateNetwork) {
    error_ = "the test is not in a private network (see main)";
    return;
  }
  // The pipe makes the parent wait until the child has entered its own namespace before any ip
  // command names its pid; otherwise lab1 could be placed in the parent's namespace.
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    error_ = Errno("pipe");
    return;
  }
  holderPid_ = fork();
  if (holderPid_ == 0) {
    // Only async-signal-safe calls: the parent has threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The byte is 1 or 0; afterwards the child only sleeps so its namespace stays alive, and the
    // death signal set above ends it if this process dies.
    char ok = unshare(CLONE_NEWNET) == 0 ? 1 : 0;
    (void)!write(ready[1], &ok, 1);
    for (;;) pause();
  }
  // With the parent's write end closed, read returns 0 instead of blocking when fork failed or the
  // child died without writing.
  close(ready[1]);
  char ok = 0;
  const bool heard = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  // Covers fork failure, a child that died silently and a failed unshare.
  if (holderPid_ < 0 || !heard || !ok) {
    error_ = "could not make the LAN host's namespace";
    return;
  }
  const std::string pid = std::to_string(holderPid_);
  std::string hostsText;
  for (const auto& line : hosts) hostsText += line + "\n";
  // The scratch names carry the pid so concurrent test processes do not share files; pid 4242
  // gives names ending in "-4242-hosts".
  const std::string scratch = "/tmp/oradesk-lan-" + std::to_string(getpid());
  // The peer lab1 is created directly in the holder's namespace through "netns <pid>", then each
  // end is addressed and raised on its own side; the LAN host's lo is raised too. Each helper sets
  // error_ on failure.
  if (!Run({"link", "add", "lab0", "type", "veth", "peer", "name", "lab1", "netns", pid}) ||
      !Run({"addr", "add", std::string(kOwnLanAddress) + "/24", "dev", "lab0"}) ||
      !Run({"addr", "add", std::string(kOwnPublicAddress) + "/24", "dev", "lab0"}) ||
      !Run({"link", "set", "lab0", "up"}) ||
      !RunInLanHost({"addr", "add", std::string(kLanHostAddress) + "/24", "dev", "lab1"}) ||
      !RunInLanHost({"addr", "add", std::string(kInternetHostAddress) + "/24", "dev", "lab1"}) ||
      !RunInLanHost({"link", "set", "lab1", "up"}) || !RunInLanHost({"link", "set", "lo", "up"}))
    return;
  // False with error_ still empty means /etc/hosts is absent and setup goes on; false with error_
  // set means the bind failed.
  if (!BindOver("/etc/hosts", hostsText, scratch + "-hosts", error_) && !error_.empty()) return;
  // Every answer of a name listed twice, as a DNS server would give them.
  (void)BindOver("/etc/host.conf", "multi on\n", scratch + "-host.conf", error_);
}

// Detached unmounts are attempted even when nothing was mounted, and their failures are ignored;
// the holder is then reaped so no zombie remains.
LanLab::~LanLab() {
  umount2("/etc/hosts", MNT_DETACH);
  umount2("/etc/host.conf", MNT_DETACH);
  if (holderPid_ > 0) {
    // The veth pair goes with the LAN host's namespace.
    kill(holderPid_, SIGKILL);
    waitpid(holderPid_, nullptr, 0);
  }
}

bool LanLab::Run(const std::vector<std::string>& command) {
  return RunTool(FindProgram("ip"), command);
}

// Taken by value so the prefix can be inserted, giving "nsenter -t <pid> -n ip <args>", which
// enters only the holder's network namespace.
bool LanLab::RunInLanHost(std::vector<std::string> command) {
  command.insert(command.begin(), {"-t", std::to_string(holderPid_), "-n", FindProgram("ip")});
  return RunTool(FindProgram("nsenter"), command);
}

// On failure error_ becomes the whole command line followed by the tool's stderr, e.g.
// "/usr/sbin/ip link set lab0 up: <stderr>".
bool LanLab::RunTool(const std::string& program, const std::vector<std::string>& args) {
  auto r = testsupport::RunProcess(program, args);
  if (r.exitCode == 0) return true;
  error_ = program;
  for (const auto& word : args) error_ += " " + word;
  error_ += ": " + r.err;
  return false;
}

int LanLab::LanHostSocket(int type, const char* address, int port) const {
  int fd = -1;
  // A socket belongs to the namespace it was made in, whichever thread
  // uses it later; only this short-lived thread moves.
  std::thread maker([&] {
    // The holder's namespace is reached through its /proc entry; fd stays -1 if opening it, setns
    // or socket fails.
    int ns = open(("/proc/" + std::to_string(holderPid_) + "/ns/net").c_str(), O_RDONLY);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (ns >= 0) close(ns);
  });
  maker.join();
  // Binding and listening happen back on the calling thread, since the socket already belongs to
  // the LAN host.
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the kernel choose a free port, readable later through getsockname.
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address, &a.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace interop
