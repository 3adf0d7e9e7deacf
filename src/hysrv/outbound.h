#pragma once

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hy2/hy2.h"
#include "hysrv/addr.h"
#include "hysrv/stats.h"

namespace hysrv {

// Counts the bytes of one outbound TCP connection: what is written goes up,
// what is read comes down. A short write or a read that ends in an error
// still counts the bytes that did move.
class countingConn : public hy2::OutboundTcp {
 public:
  countingConn(std::unique_ptr<hy2::OutboundTcp> conn, std::shared_ptr<liveStats> stats)
      : conn_(std::move(conn)), stats_(std::move(stats)) {}

  void AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) override;
  void ShutdownWrite() override { conn_->ShutdownWrite(); }
  void Close() override { conn_->Close(); }
  std::size_t TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) override;

 private:
  std::unique_ptr<hy2::OutboundTcp> conn_;
  std::shared_ptr<liveStats> stats_;
};

// A plain TCP socket in the library's outbound shape.
class tcpConn : public hy2::OutboundTcp {
 public:
  explicit tcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) override;
  void ShutdownWrite() override;
  void Close() override;
  std::size_t TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Name lookups for relayed datagrams, on a thread of their own: asio serves
// all of a loop's lookups one at a time on one thread, where a burst of
// datagrams to names would queue ahead of the lookups of TCP dials.
class lookupThread {
 public:
  using handler =
      std::function<void(const asio::error_code&, std::vector<asio::ip::udp::endpoint>)>;
  lookupThread();
  ~lookupThread();
  lookupThread(const lookupThread&) = delete;
  lookupThread& operator=(const lookupThread&) = delete;
  // `done` runs on `executor`.
  void Resolve(std::string host, std::string port, asio::any_io_executor executor, handler done);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// One outbound UDP socket of a relay session. Each datagram names its own
// target, resolved anew every time because a name may point elsewhere later.
class udpRelay : public hy2::OutboundUdp {
 public:
  // `stats` may be null: such a relay counts nothing.
  // `lookups` null: names are looked up by asio's resolver.
  udpRelay(asio::ip::udp::socket c, std::shared_ptr<liveStats> stats,
           std::shared_ptr<const protectedTargets> protect,
           std::shared_ptr<lookupThread> lookups = nullptr);

  void AsyncReceiveFrom(asio::mutable_buffer buffer, ReceiveHandler handler) override;
  void AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                   hy2::IoHandler handler) override;
  void Close() override;
  Attempt TrySendTo(asio::const_buffer buffer, const std::string& target) override;
  std::size_t TryReceiveFrom(asio::mutable_buffer buffer, std::string& senderAddr,
                             asio::error_code& ec) override;

  asio::ip::udp::endpoint LocalEndpoint() const;

 private:
  void sendTo(asio::const_buffer buffer, const std::string& target, hy2::IoHandler handler);
  void sendResolved(asio::const_buffer buffer,
                    const std::vector<asio::ip::udp::endpoint>& candidates, hy2::IoHandler handler);
  // The first candidate this socket may send to, in its family; an error
  // when the protection list or the family rules them all out.
  std::optional<asio::ip::udp::endpoint> choose(
      const std::vector<asio::ip::udp::endpoint>& candidates, asio::error_code& ec) const;
  void sendWaiting();
  const std::string& senderText();

  struct waitingSend {
    asio::const_buffer buffer;
    std::string target;
    hy2::IoHandler handler;
  };

  asio::ip::udp::socket c_;
  asio::ip::udp::resolver resolver_;
  std::shared_ptr<lookupThread> lookups_;
  // One lookup at a time per session; later datagrams wait behind it, in
  // order (the library bounds how many are under way).
  bool lookingUp_ = false;
  std::deque<waitingSend> waiting_;
  asio::ip::udp::endpoint sender_;
  // A session mostly talks to one target: its address is parsed and
  // checked once, and the text of its replies' sender made once.
  std::string literalTarget_;
  asio::ip::udp::endpoint literalEndpoint_;
  asio::ip::udp::endpoint textSender_;
  std::string senderText_;
  std::shared_ptr<liveStats> stats_;
  std::shared_ptr<const protectedTargets> protect_;
};

// Name lookups for TCP dials: host, port, and the handler for the
// addresses, called on the dialling io_context.
using tcpLookup = std::function<void(
    const std::string& host, const std::string& port,
    std::function<void(const asio::error_code&, std::vector<asio::ip::tcp::endpoint>)>)>;

// Dials the targets clients ask for, straight from this machine.
class directOutbound : public hy2::Outbound {
 public:
  // `lookup` replaces the system resolver for TCP dials (tests).
  directOutbound(asio::io_context& io, std::shared_ptr<liveStats> stats,
                 std::shared_ptr<const protectedTargets> protect,
                 std::chrono::milliseconds dialTimeout = std::chrono::seconds(10),
                 tcpLookup lookup = nullptr);

  CancelDial DialTcp(const std::string& target, DialHandler handler) override;
  base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdp(const std::string& target) override;

 private:
  asio::io_context& io_;
  std::shared_ptr<liveStats> stats_;
  std::shared_ptr<const protectedTargets> protect_;
  std::chrono::milliseconds dialTimeout_;
  tcpLookup lookup_;
  std::shared_ptr<lookupThread> udpLookups_;
};

}  // namespace hysrv
