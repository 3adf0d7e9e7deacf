#include "platform/firewall.h"

namespace platform {

// Linux firewalls (nftables, firewalld, ufw) have no one API a user
// program may ask; the card then leaves the row out.
std::unique_ptr<FirewallApi> NewSystemFirewall() {
  return nullptr;
}

}  // namespace platform

namespace platform {

base::Result<int> RunElevated(const std::string&, const std::vector<std::string>&) {
  return base::Error("elevation is not available on this system");
}

}  // namespace platform
