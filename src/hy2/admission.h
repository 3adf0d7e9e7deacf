#pragma once

// Which new connections the endpoint starts. Every accepted Initial costs a
// TLS session and a signature, so connections that have not authenticated
// are capped in all and per client IP address, and when many handshakes
// are open at once a client must prove its address with a Retry first.

#include <asio/ip/address.hpp>
#include <cstddef>
#include <unordered_map>

namespace hy2 {

struct ServerConfig;

class Admission {
 public:
  enum class Stage { kNone, kHandshake, kAwaitingAuth, kAuthenticated };
  enum class Verdict { kAccept, kRetry, kRefuse };

  explicit Admission(const ServerConfig& config);

  // For a new connection from `ip`; `addressValidated` when its Initial
  // carried a valid Retry token.
  Verdict Judge(const asio::ip::address& ip, bool addressValidated) const;
  // A connection of `ip` moved between stages (kNone: started or gone).
  void Move(const asio::ip::address& ip, Stage from, Stage to);

  std::size_t handshakes() const { return handshakes_; }
  std::size_t unauthenticated() const { return unauthenticated_; }

 private:
  static bool Unauthenticated(Stage s) {
    return s == Stage::kHandshake || s == Stage::kAwaitingAuth;
  }

  std::size_t maxUnauthenticated_;
  std::size_t maxPerAddress_;
  std::size_t retryAbove_;
  std::size_t handshakes_ = 0;
  std::size_t unauthenticated_ = 0;
  std::unordered_map<asio::ip::address, std::size_t> perAddress_;
};

}  // namespace hy2
