#include "hysrv/outbound.h"

namespace hysrv {

DirectOutbound::DirectOutbound(asio::io_context& io, std::shared_ptr<LiveStats> stats,
                               std::shared_ptr<const ProtectedTargets> protect,
                               std::chrono::milliseconds dialTimeout, TcpLookup lookup)
    : io_(io),
      stats_(std::move(stats)),
      protect_(std::move(protect)),
      dialTimeout_(dialTimeout),
      lookup_(std::move(lookup)),
      udpLookups_(std::make_shared<LookupThread>()) {}

hy2::Outbound::CancelDial DirectOutbound::DialTcp(const std::string& target, DialHandler handler) {
  return StartTcpDial(io_, target, stats_, protect_, lookup_, dialTimeout_, std::move(handler));
}

base::Result<std::unique_ptr<hy2::OutboundUdp>> DirectOutbound::OpenUdp(const std::string&) {
  return OpenUdpOutbound(io_, stats_, protect_, udpLookups_);
}

}  // namespace hysrv
