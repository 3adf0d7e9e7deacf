#pragma once

// Internal to the hy2 library: what the TCP and UDP relays need from the
// connection they serve.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hy2/hy2.h"
#include "hy2/protocol.h"

namespace hy2 {

class RelayOwner {
 public:
  virtual ~RelayOwner() = default;
  // The client as the hooks name it.
  virtual const std::string& ClientAddress() const = 0;
  virtual const std::string& ClientId() const = 0;
  // Counts relayed bytes; false when the connection ends because of them.
  virtual bool LogTraffic(uint64_t up, uint64_t down) = 0;
  // Something is waiting to be written.
  virtual void ScheduleFlush() = 0;
  // The largest datagram payload the client takes now; 0 for none.
  virtual std::size_t MaxDatagramPayload() = 0;
  // The fragments of one message for the client, all or none; false when
  // they do not fit.
  virtual bool QueueDatagrams(std::vector<protocol::Bytes>& fragments) = 0;
  // The server's tally of relayed datagrams.
  virtual DatagramCounters& datagramCounters() = 0;
};

}  // namespace hy2
