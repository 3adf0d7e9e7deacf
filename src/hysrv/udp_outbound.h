#pragma once

// The outbound UDP socket of one relay session, and the thread that looks
// up the names its datagrams are sent to.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "hy2/hy2.h"
#include "hysrv/addr.h"
#include "hysrv/stats.h"
#include "hysrv/target_guard.h"

namespace hysrv {

// Name lookups for relayed datagrams, on a thread of their own: asio serves
// all of a loop's lookups one at a time on one thread, where a burst of
// datagrams to names would queue ahead of the lookups of TCP dials.
class LookupThread {
 public:
  using Handler =
      std::function<void(const asio::error_code&, std::vector<asio::ip::udp::endpoint>)>;
  LookupThread();
  ~LookupThread();
  LookupThread(const LookupThread&) = delete;
  LookupThread& operator=(const LookupThread&) = delete;
  // `done` runs on `executor`.
  void Resolve(std::string host, std::string port, asio::any_io_executor executor, Handler done);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One outbound UDP socket of a relay session. Each datagram names its own
// target, resolved anew every time because a name may point elsewhere later.
class UdpOutbound : public hy2::OutboundUdp {
 public:
  // `stats` may be null: such a relay counts nothing. `guard` null:
  // every address may be sent to. `lookups` null: names are looked up by
  // asio's resolver.
  UdpOutbound(asio::ip::udp::socket c, hy2::OutboundClient client, std::shared_ptr<LiveStats> stats,
              std::shared_ptr<TargetGuard> guard, std::shared_ptr<LookupThread> lookups = nullptr);

  void AsyncReceiveFrom(asio::mutable_buffer buffer, ReceiveHandler handler) override;
  void AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                   hy2::IoHandler handler) override;
  void Close() override;
  Attempt TrySendTo(asio::const_buffer buffer, const std::string& target) override;
  std::size_t TryReceiveFrom(asio::mutable_buffer buffer, std::string& senderAddr,
                             asio::error_code& ec) override;

  asio::ip::udp::endpoint LocalEndpoint() const;

 private:
  void SendTo(asio::const_buffer buffer, const std::string& target, hy2::IoHandler handler);
  void SendResolved(asio::const_buffer buffer, const std::string& target,
                    const std::vector<asio::ip::udp::endpoint>& candidates, hy2::IoHandler handler);
  // The first candidate this socket may send to, in its family; an error
  // when the guard or the family rules them all out, with the guard's
  // first refusal in `refusal`.
  std::optional<asio::ip::udp::endpoint> Choose(
      const std::vector<asio::ip::udp::endpoint>& candidates, asio::error_code& ec,
      std::optional<Refusal>& refusal) const;
  void SendWaiting();
  const std::string& SenderText();

  struct WaitingSend {
    asio::const_buffer buffer;
    std::string target;
    hy2::IoHandler handler;
  };

  asio::ip::udp::socket c_;
  asio::ip::udp::resolver resolver_;
  std::shared_ptr<LookupThread> lookups_;
  // One lookup at a time per session; later datagrams wait behind it, in
  // order (the library bounds how many are under way).
  bool lookingUp_ = false;
  std::deque<WaitingSend> waiting_;
  asio::ip::udp::endpoint sender_;
  // A session mostly talks to one target: its address is parsed and
  // checked once, and the text of its replies' sender made once.
  std::string literalTarget_;
  asio::ip::udp::endpoint literalEndpoint_;
  asio::ip::udp::endpoint textSender_;
  std::string senderText_;
  hy2::OutboundClient client_;
  std::shared_ptr<LiveStats> stats_;
  std::shared_ptr<TargetGuard> guard_;
};

// A socket for one relay session: dual-stack where the system has IPv6,
// else IPv4 only; non-blocking, with a large receive buffer.
base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdpOutbound(
    asio::io_context& io, const hy2::OutboundClient& client, std::shared_ptr<LiveStats> stats,
    std::shared_ptr<TargetGuard> guard, std::shared_ptr<LookupThread> lookups);

}  // namespace hysrv
