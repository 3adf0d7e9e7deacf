#pragma once

// TCP towards the targets clients ask for: the dial (a lookup, then the
// addresses raced Happy-Eyeballs style) and the counted connection it hands
// the library.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hy2/hy2.h"
#include "hysrv/addr.h"
#include "hysrv/stats.h"
#include "hysrv/target_guard.h"

namespace hysrv {

// Counts the bytes of one outbound TCP connection: what is written goes up,
// what is read comes down. A short write or a read that ends in an error
// still counts the bytes that did move.
class CountingConn : public hy2::OutboundTcp {
 public:
  CountingConn(std::unique_ptr<hy2::OutboundTcp> conn, std::shared_ptr<LiveStats> stats)
      : conn_(std::move(conn)), stats_(std::move(stats)) {}

  void AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) override;
  void ShutdownWrite() override { conn_->ShutdownWrite(); }
  void Close() override { conn_->Close(); }
  std::size_t TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) override;

 private:
  std::unique_ptr<hy2::OutboundTcp> conn_;
  std::shared_ptr<LiveStats> stats_;
};

// A plain TCP socket in the library's outbound shape.
class TcpConn : public hy2::OutboundTcp {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void AsyncRead(hy2::ReadBuffers buffers, hy2::IoHandler handler) override;
  void AsyncWrite(asio::const_buffer buffer, hy2::IoHandler handler) override;
  void ShutdownWrite() override;
  void Close() override;
  std::size_t TryRead(hy2::ReadBuffers buffers, asio::error_code& ec) override;

  asio::ip::tcp::socket& socket() { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Name lookups for TCP dials: host, port, and the handler for the
// addresses, called on the dialling io_context.
using TcpLookup = std::function<void(
    const std::string& host, const std::string& port,
    std::function<void(const asio::error_code&, std::vector<asio::ip::tcp::endpoint>)>)>;

// What every dial of one outbound shares.
struct TcpDialSettings {
  std::shared_ptr<LiveStats> stats;
  // Null: every address may be dialled.
  std::shared_ptr<TargetGuard> guard;
  // Null: the system resolver.
  TcpLookup lookup;
  std::chrono::milliseconds timeout{10000};
};

// Dials `target` ("host:port") for `client` from this machine; the handler
// runs once, on `io`, never inside this call. A target whose every address
// is refused fails with the refusal's message.
hy2::Outbound::CancelDial StartTcpDial(asio::io_context& io, const hy2::OutboundClient& client,
                                       const std::string& target, const TcpDialSettings& settings,
                                       hy2::Outbound::DialHandler handler);

}  // namespace hysrv
