/*
 * Passes the library's TCP dial and UDP open requests on to the shared dial and relay helpers on
 * one io_context. Every UDP relay shares the one LookupThread made here; its target text goes
 * unused.
 */
#include "hysrv/outbound.h"

namespace hysrv {

DirectOutbound::DirectOutbound(asio::io_context& io, TcpDialSettings dial)
    : io_(io), dial_(std::move(dial)), udpLookups_(std::make_shared<LookupThread>()) {}

hy2::Outbound::CancelDial DirectOutbound::DialTcp(const hy2::OutboundClient& client,
                                                  const std::string& target, DialHandler handler) {
  return StartTcpDial(io_, client, target, dial_, std::move(handler));
}

base::Result<std::unique_ptr<hy2::OutboundUdp>> DirectOutbound::OpenUdp(
    const hy2::OutboundClient& client, const std::string&) {
  return OpenUdpOutbound(io_, client, dial_.stats, dial_.guard, udpLookups_);
}

}  // namespace hysrv
