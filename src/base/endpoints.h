#pragma once

#include <string>
#include <vector>

namespace base {

// Every address the program talks to outside the machine. The shipped
// program always uses Production(); tests hand in fakes on loopback.
struct Endpoints {
  std::string acmeProduction;  // ACME directory URLs
  std::string acmeStaging;
  std::string dnspodAPI;                  // base URL, no trailing slash
  std::string geoAPI;                     // base URL of the ip-api JSON endpoint
  std::vector<std::string> ipv6Echo;      // IPv6-only "what is my address" services, in order
  std::string updateBase;                 // HTTPS origin of the update server
  std::vector<std::string> dnsResolvers;  // "host:port"; empty = the system's resolvers
  std::string caFile;                     // extra trusted CAs (PEM); empty = system store only
  // "peer=address": peers judged as another address when the proxy tells
  // outside clients from local ones. Empty in the shipped program; tests
  // use it to make a loopback client count as one from outside.
  std::vector<std::string> reachAliases;
  // Device description of the LAN's router; empty = find it by SSDP.
  std::string upnpRootDesc;
  // A JSON file standing in for the system firewall (profiles, switches,
  // rules); empty = the system's own. Lets tests see the firewall row and
  // its allow step where the system has no firewall a program may ask.
  std::string firewallFile;
  // Set only by tests: the program stays when its dashboard asks it to
  // quit, as one whose tray has hung would, so that an installer has to end
  // it by force.
  bool ignoreQuit = false;
  // Set only by tests: proxy clients may reach this machine's loopback
  // addresses, where whole-program tests run their echo and download
  // targets. The shipped program never reaches them.
  bool allowLoopbackTargets = false;

  static Endpoints Production();
};

}  // namespace base
