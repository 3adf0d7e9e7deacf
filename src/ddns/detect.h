#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"
#include "ddns/ip.h"

namespace ddns {

// One address of a network interface as the operating system lists it.
struct InterfaceAddress {
  IP ip{};
  // Addresses listed without a network mask are not interface addresses
  // proper (anycast, for example) and are never chosen.
  bool hasNetmask = true;
};

using InterfaceLister = std::function<base::Result<std::vector<InterfaceAddress>>()>;

// Every address of every interface, in the order the system gives them
// (getifaddrs on POSIX, GetAdaptersAddresses on Windows).
base::Result<std::vector<InterfaceAddress>> SystemInterfaceAddresses();

struct DetectOptions {
  // "What is my address" services asked in order; each answers the caller's
  // address as text.
  std::vector<std::string> echoUrls = base::Endpoints::Production().ipv6Echo;
  std::chrono::steady_clock::duration connectTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(5);
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(8);
  std::size_t maxBodyBytes = 64;
  std::string caFile;  // extra trusted CAs for the echo services (tests)
  InterfaceLister listInterfaces = SystemInterfaceAddresses;
};

// The machine's public IPv6 address: what the echo services see over an
// IPv6-only connection, else the first public address of the interfaces.
base::Result<IP> DetectPublicIPv6(const base::Context& ctx, const DetectOptions& options = {});

// The first echo service that answers an IPv6 address; none when no service
// gave a usable answer. Failures are not reported: the caller falls back.
std::optional<IP> DetectViaHTTP(const base::Context& ctx, const DetectOptions& options = {});

// The first global, non-unique-local IPv6 address of the interfaces.
base::Result<IP> DetectLocal(const InterfaceLister& listInterfaces = SystemInterfaceAddresses);

}  // namespace ddns
