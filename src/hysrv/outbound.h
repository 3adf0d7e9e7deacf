#pragma once

// The outbound the proxy hands the library: TCP dials and UDP relay
// sockets, straight from this machine.

#include <asio/io_context.hpp>
#include <memory>
#include <string>

#include "hy2/hy2.h"
#include "hysrv/addr.h"
#include "hysrv/stats.h"
#include "hysrv/tcp_dial.h"
#include "hysrv/udp_outbound.h"

namespace hysrv {

// Dials the targets clients ask for, straight from this machine.
class DirectOutbound : public hy2::Outbound {
 public:
  // `dial.stats` and `dial.guard` serve the UDP relays too.
  DirectOutbound(asio::io_context& io, TcpDialSettings dial);

  CancelDial DialTcp(const hy2::OutboundClient& client, const std::string& target,
                     DialHandler handler) override;
  base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdp(const hy2::OutboundClient& client,
                                                          const std::string& target) override;

 private:
  asio::io_context& io_;
  TcpDialSettings dial_;
  std::shared_ptr<LookupThread> udpLookups_;
};

}  // namespace hysrv
