#pragma once

// Constants and small helpers shared by the files of one connection.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hy2/udp_socket.h"

namespace hy2 {

uint64_t NowNanos();

constexpr uint64_t kH3NoError = 0x100;
constexpr uint64_t kH3InternalError = 0x102;
constexpr uint64_t kH3RequestRejected = 0x10b;
constexpr uint64_t kH3RequestCancelled = 0x10c;
// What Hysteria 2 servers close with when the traffic logger says stop.
constexpr uint64_t kTrafficLimitReached = 0x107;

constexpr std::size_t kMaxRelayChunk = 32768;
constexpr std::size_t kMaxUdpSessions = 1024;
constexpr std::size_t kMaxUdpSendsInFlight = 64;
// Payload bytes of one connection waiting for their outbound send (a send
// may wait for a name lookup); beyond it datagrams are dropped.
constexpr std::size_t kMaxUdpSendBytes = 4 << 20;
// Segmented sends, and packets, one flush of a connection may make before
// the others get their turn.
constexpr std::size_t kMaxBatchesPerFlush = 2;
constexpr int kMaxPacketsPerFlush = 96;
// Bytes read from one target TCP stream per wake-up: about one flush's worth.
constexpr std::size_t kMaxDownReadPerWake = 64 * 1024;
// Replies read from one target socket per wake-up.
constexpr int kMaxUdpRepliesPerWake = 64;

inline ngtcp2_tstamp Now() {
  return NowNanos();
}

inline uint64_t Nanos(std::chrono::milliseconds d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

inline std::string RandomPadding(std::size_t minLen, std::size_t maxLen) {
  static constexpr char kAlphabet[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t r[2];
  gnutls_rnd(GNUTLS_RND_NONCE, r, sizeof r);
  std::size_t len = minLen + ((r[0] << 8 | r[1]) % (maxLen - minLen + 1));
  std::string out(len, 'a');
  std::vector<uint8_t> bytes(len);
  gnutls_rnd(GNUTLS_RND_NONCE, bytes.data(), bytes.size());
  for (std::size_t i = 0; i < len; ++i) out[i] = kAlphabet[bytes[i] % (sizeof(kAlphabet) - 1)];
  return out;
}

// Peer-chosen text ends up in log lines; keep it short and printable.
inline std::string Printable(const uint8_t* data, std::size_t len) {
  std::string out;
  for (std::size_t i = 0; i < len && out.size() < 128; ++i) {
    char ch = static_cast<char>(data[i]);
    out.push_back(ch >= 0x20 && ch < 0x7f ? ch : '?');
  }
  return out;
}

inline std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

inline std::string Lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

inline bool IsClientBidi(int64_t id) {
  return (id & 0x3) == 0;
}

inline bool NameMatches(const std::string& pattern, const std::string& name) {
  std::string p = Lower(pattern), n = Lower(name);
  if (p == n) return true;
  if (p.size() > 2 && p[0] == '*' && p[1] == '.') {
    auto dot = n.find('.');
    return dot != std::string::npos && n.substr(dot + 1) == p.substr(2);
  }
  return false;
}

inline Endpoint ToEndpoint(const ngtcp2_addr& addr) {
  Endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

inline ngtcp2_addr ToAddr(const Endpoint& ep) {
  // ngtcp2 copies the addresses it keeps.
  return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(ep.data())),
          static_cast<ngtcp2_socklen>(ep.size())};
}

inline ngtcp2_path MakePath(const Endpoint& local, const Endpoint& remote) {
  return {ToAddr(local), ToAddr(remote), nullptr};
}

}  // namespace hy2
