#include "ddns/detect.h"

#include <algorithm>

#include "base/http_client.h"
#include "netif/interfaces.h"

namespace ddns {
namespace {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

bool IsGlobalUnicast(const IP& ip) {
  IP unspecified{};
  IP loopback{};
  loopback[15] = 1;
  if (ip == unspecified || ip == loopback) return false;
  if (ip[0] == 0xff) return false;                            // multicast ff00::/8
  if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  return true;
}

bool IsUniqueLocal(const IP& ip) {
  return (ip[0] & 0xfe) == 0xfc;
}

}  // namespace

base::Result<IP> DetectPublicIPv6(const base::Context& ctx, const DetectOptions& options) {
  if (auto ip = DetectViaHTTP(ctx, options)) return *ip;
  return DetectLocal(options.listInterfaces);
}

std::optional<IP> DetectViaHTTP(const base::Context& ctx, const DetectOptions& options) {
  for (const auto& url : options.echoUrls) {
    // A cancelled caller gets no traffic at all, not a half-sent request.
    if (ctx.Done()) break;
    base::http::Request request;
    request.url = url;
    // Forced onto IPv6: over IPv4 the service would tell us our IPv4 address,
    // and a dual-stack fallback would hide a missing IPv6 route.
    request.ipv6Only = true;
    request.connectTimeout = options.connectTimeout;
    request.headerTimeout = options.headerTimeout;
    request.timeout = options.requestTimeout;
    request.maxBodyBytes = options.maxBodyBytes;
    request.caFile = options.caFile;
    auto response = base::http::Do(ctx, request);
    if (!response.ok()) continue;
    // The status is deliberately ignored: some services answer the address
    // with an odd status, and an error page simply fails to parse.
    auto ip = ParseIP(TrimSpace(response->body));
    if (!ip || IsIPv4(*ip)) continue;
    return *ip;
  }
  return std::nullopt;
}

base::Result<IP> DetectLocal(const InterfaceLister& listInterfaces) {
  auto addresses = listInterfaces();
  if (!addresses.ok()) return addresses.error().Wrap("interface addrs: ");
  for (const auto& address : *addresses) {
    if (!address.hasNetmask) continue;
    const IP& ip = address.ip;
    if (IsIPv4(ip) || !IsGlobalUnicast(ip) || IsUniqueLocal(ip)) continue;
    return ip;
  }
  return base::Error("no public IPv6 found on local interfaces");
}

base::Result<std::vector<InterfaceAddress>> SystemInterfaceAddresses() {
  auto listed = netif::ListInterfaceAddresses();
  if (!listed.ok()) return listed.error();
  std::vector<InterfaceAddress> out;
  for (const auto& entry : *listed) {
    const asio::ip::address& a = entry.address;
    auto v6 = a.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()) : a.to_v6();
    InterfaceAddress address;
    const auto bytes = v6.to_bytes();
    std::copy(bytes.begin(), bytes.end(), address.ip.begin());
    address.hasNetmask = entry.hasNetmask;
    out.push_back(address);
  }
  return out;
}

}  // namespace ddns
