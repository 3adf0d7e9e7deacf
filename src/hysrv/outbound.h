#pragma once

// The outbound the proxy hands the library: TCP dials and UDP relay
// sockets, straight from this machine.

#include <asio/io_context.hpp>
#include <chrono>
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
  // `lookup` replaces the system resolver for TCP dials (tests).
  DirectOutbound(asio::io_context& io, std::shared_ptr<LiveStats> stats,
                 std::shared_ptr<const ProtectedTargets> protect,
                 std::chrono::milliseconds dialTimeout = std::chrono::seconds(10),
                 TcpLookup lookup = nullptr);

  CancelDial DialTcp(const std::string& target, DialHandler handler) override;
  base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdp(const std::string& target) override;

 private:
  asio::io_context& io_;
  std::shared_ptr<LiveStats> stats_;
  std::shared_ptr<const ProtectedTargets> protect_;
  std::chrono::milliseconds dialTimeout_;
  TcpLookup lookup_;
  std::shared_ptr<LookupThread> udpLookups_;
};

}  // namespace hysrv
