/*
 * Counts open handshakes, unauthenticated connections in all and per client address; Judge reads
 * these counts for a new connection, and the connection's owner reports every stage change through
 * Move so they stay balanced.
 */
#include "hy2/admission.h"

#include "hy2/hy2.h"

namespace hy2 {

Admission::Admission(const ServerConfig& config)
    : maxUnauthenticated_(config.maxUnauthenticated),
      maxPerAddress_(config.maxUnauthenticatedPerAddress),
      retryAbove_(config.retryAboveHandshakes) {}

Admission::Verdict Admission::Judge(const asio::ip::address& ip, bool addressValidated) const {
  if (unauthenticated_ >= maxUnauthenticated_) return Verdict::kRefuse;
  auto it = perAddress_.find(ip);
  if (it != perAddress_.end() && it->second >= maxPerAddress_) return Verdict::kRefuse;
  if (!addressValidated && handshakes_ >= retryAbove_) return Verdict::kRetry;
  return Verdict::kAccept;
}

void Admission::Move(const asio::ip::address& ip, Stage from, Stage to) {
  if (from == to) return;
  if (from == Stage::kHandshake) --handshakes_;
  if (to == Stage::kHandshake) ++handshakes_;
  // kHandshake and kAwaitingAuth are both unauthenticated, so moving between them changes only
  // handshakes_; per-address entries are erased at zero, keeping the map to addresses with open
  // connections.
  bool was = Unauthenticated(from), is = Unauthenticated(to);
  if (was == is) return;
  if (is) {
    ++unauthenticated_;
    ++perAddress_[ip];
    return;
  }
  --unauthenticated_;
  auto it = perAddress_.find(ip);
  if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
}

}  // namespace hy2
