#pragma once

// Internal to the hy2 library: the rate a client declares it can receive.
// A connection sends at that rate instead of probing for one: on lossy,
// long paths a loss-driven controller collapses while a sender that holds
// the rate does not. ngtcp2 (with our fixed-rate patch) does the pacing;
// this only decides when to switch.

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace hy2 {

class DeclaredRate {
 public:
  // At the accepted authentication. Returns the rate the connection sends
  // at from now on, bytes per second; 0 leaves congestion control in charge.
  uint64_t Accept(uint64_t rxRate);

  // Switches the connection once a rate waits. Only between packets: the
  // authentication is answered inside ngtcp2's stream callbacks, where
  // swapping the controller under the packet being processed is not safe.
  // Returns 0 or an ngtcp2 error (out of memory).
  int ApplyPending(ngtcp2_conn* conn, ngtcp2_tstamp ts);

  // The rate in force, 0 while congestion control decides.
  uint64_t applied() const { return applied_; }

  // Bytes one TCP stream may hold toward the client. Data stays held until
  // the client acknowledged everything before it, and on a lossy link a
  // lost packet holds up the rest for a few round trips, repeated losses
  // for more: at a declared rate the stream may hold a second of it, so
  // that the loss the rate makes up for does not stall the stream instead.
  std::size_t StreamSendLimit(std::size_t base, std::size_t connectionLimit) const;

 private:
  uint64_t pending_ = 0;
  uint64_t applied_ = 0;
};

}  // namespace hy2
