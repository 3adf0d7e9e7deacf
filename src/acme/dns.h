#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// DNS look-ups for the DNS-01 propagation check, on c-ares, so that the
// servers asked are the ones we choose rather than whatever the system's
// stub resolver caches.
namespace acme {

struct DnsOptions {
  // "host:port" (IPv6 as "[addr]:port"); empty means the system's resolvers.
  std::vector<std::string> resolvers;
  std::chrono::milliseconds queryTimeout{2000};
  int tries = 2;
  // Where name servers listen; only tests on loopback change it.
  int nameServerPort = 53;
};

struct NameServer {
  std::string name;
  // "addr:53", IPv4 first; any one of them speaks for the server, so a
  // machine without IPv6 still reaches it.
  std::vector<std::string> addresses;
};

// The name servers of the closest enclosing zone of `fqdn` that the
// resolvers know NS records for; empty when no zone has any, so the caller
// falls back to the resolvers themselves.
base::Result<std::vector<NameServer>> AuthoritativeServers(const base::Context& ctx,
                                                           const DnsOptions& options,
                                                           const std::string& fqdn);

// The TXT strings of `fqdn` as `servers` (tried in order until one
// answers; empty = the system's resolvers) answer them (each record's chunks
// joined); an empty list for a name without TXT records or an unknown name.
base::Result<std::vector<std::string>> LookupTxt(const base::Context& ctx,
                                                 const std::vector<std::string>& servers,
                                                 std::chrono::milliseconds queryTimeout, int tries,
                                                 const std::string& fqdn);

}  // namespace acme
