#pragma once

// A firewall kept in a JSON file, standing in for the system's in
// whole-program tests (built only with the test endpoints):
//   {"activeProfiles": 2, "enabledProfiles": 7,
//    "rules": [{"name": "...", "application": "...", "protocol": 17,
//               "localPorts": "36712", "inbound": true, "enabled": true,
//               "allow": true, "profiles": 2147483647}]}
// A rule's absent keys keep FirewallRule's defaults.

#include <memory>
#include <string>

#include "desktop/production.h"

namespace desktop {

// The file as the firewall; its allow and remove steps run this program
// (`self`) the way the system would run them as administrator: elevated
// where elevation exists, directly where it does not.
FirewallAccess FileFirewallAccess(const std::string& path, const std::string& self);

}  // namespace desktop
