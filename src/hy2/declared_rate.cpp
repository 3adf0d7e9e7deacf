#include "hy2/declared_rate.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "hy2/connection.h"

namespace hy2 {

uint64_t DeclaredRate::Accept(uint64_t rxRate) {
  // No cap: the client knows its downlink, and the server has no limit of
  // its own to set against it.
  pending_ = rxRate;
  return rxRate;
}

int DeclaredRate::ApplyPending(ngtcp2_conn* conn, ngtcp2_tstamp ts) {
  if (pending_ == 0) return 0;
  uint64_t rate = pending_;
  pending_ = 0;
  int rv = ngtcp2_conn_set_fixed_rate(conn, rate, ts);
  if (rv == 0) applied_ = rate;
  return rv;
}

std::size_t DeclaredRate::StreamSendLimit(std::size_t base, std::size_t connectionLimit) const {
  std::size_t second = static_cast<std::size_t>(std::min<uint64_t>(applied_, SIZE_MAX));
  return std::max(base, std::min(second, connectionLimit));
}

Server::SenderState Connection::SenderState() const {
  Server::SenderState s;
  s.fixedRate = declaredRate_.applied();
  if (!conn_) return s;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  // ngtcp2 keeps the rate in bytes per nanosecond.
  s.pacingRate = stat.pacing_rate * 1e9;
  s.congestionWindow = stat.cwnd;
  s.smoothedRtt = std::chrono::nanoseconds(stat.smoothed_rtt);
  return s;
}

std::vector<Server::SenderState> Server::Impl::SenderStates() const {
  std::vector<Server::SenderState> states;
  for (const auto& c : connections_) states.push_back(c->SenderState());
  return states;
}

std::vector<Server::SenderState> Server::SenderStates() const {
  // ngtcp2's state belongs to the loop thread.
  return impl_->ReadOnLoop([impl = impl_.get()] { return impl->SenderStates(); });
}

}  // namespace hy2
