#pragma once

// A small network for the target policy's tests: the test runs in network
// and mount namespaces of its own, with a second namespace, the "LAN host",
// wired to it by a veth pair. Nothing of the machine's own network or files
// is touched.
//
//   this namespace (the proxy's machine)    the LAN host
//   192.168.77.1/24, 198.51.100.1/24  <->  192.168.77.2/24, 198.51.100.2/24
//
// 198.51.100.0/24 stands for the internet (the runner's --public-block);
// 192.168.77.0/24 is the owner's network.

#include <string>
#include <vector>

namespace interop {

inline constexpr const char* kOwnLanAddress = "192.168.77.1";
inline constexpr const char* kOwnPublicAddress = "198.51.100.1";
inline constexpr const char* kLanHostAddress = "192.168.77.2";
inline constexpr const char* kInternetHostAddress = "198.51.100.2";
inline constexpr const char* kInternetBlock = "198.51.100.0/24";

// Moves the calling process into new network and mount namespaces (as root,
// or as root of a new user namespace otherwise), with its loopback up. Only
// while the process has one thread. False with the reason when the system
// allows neither.
bool EnterPrivateNetwork(std::string& error);
bool InPrivateNetwork();

class LanLab {
 public:
  // Builds the LAN host and the link; `hosts` lines replace /etc/hosts for
  // this process and its children. Empty error on success.
  explicit LanLab(const std::vector<std::string>& hosts);
  ~LanLab();
  LanLab(const LanLab&) = delete;
  LanLab& operator=(const LanLab&) = delete;

  const std::string& error() const { return error_; }

  // A socket of `type` (SOCK_STREAM, SOCK_DGRAM) made inside the LAN host
  // and bound to `address` (one of the LAN host's) and `port` (0: any free
  // one); listening when a stream. -1 on failure.
  int LanHostSocket(int type, const char* address, int port = 0) const;

 private:
  bool Run(const std::vector<std::string>& command);
  bool RunInLanHost(std::vector<std::string> command);
  bool RunTool(const std::string& program, const std::vector<std::string>& args);

  int holderPid_ = -1;  // the process whose namespace is the LAN host
  std::string error_;
};

}  // namespace interop
