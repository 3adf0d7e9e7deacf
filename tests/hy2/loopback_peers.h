#pragma once

// Loopback peers for driving the server: an Outbound on asio that dials real
// sockets, and echo / transfer targets on a thread of their own. Shared by
// the server tests and the benchmarks.

#include <array>
#include <asio.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "hy2/hy2.h"

namespace hy2test {

// ---- outbound over asio on the server's loop ----

inline bool SplitHostPort(const std::string& target, std::string& host, std::string& port) {
  // Splits at the last colon, so IPv6 literals keep their inner colons: "[::1]:443" gives host
  // "::1" and port "443". A target with no colon fails. The port text is not checked here.
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  // Brackets are stripped only when they wrap the whole host, so a lone "[" is left as it is.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return true;
}

// Wraps an already-connected socket and forwards each call straight to asio.
class TestTcp : public hy2::OutboundTcp {
 public:
  explicit TestTcp(asio::ip::tcp::socket s) : s_(std::move(s)) {}
  // async_read_some may complete with fewer bytes than the buffers hold; the handler gets the
  // actual count.
  void AsyncRead(hy2::ReadBuffers b, hy2::IoHandler h) override {
    s_.async_read_some(b, std::move(h));
  }
  void AsyncWrite(asio::const_buffer b, hy2::IoHandler h) override {
    // async_write completes only after the whole buffer is written or an error occurs.
    asio::async_write(s_, b, std::move(h));
  }
  void ShutdownWrite() override {
    // The error_code overload keeps shutdown on a closed or reset socket from throwing.
    asio::error_code ec;
    s_.shutdown(asio::socket_base::shutdown_send, ec);
  }
  void Close() override {
    asio::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::tcp::socket s_;
};

class TestUdp : public hy2::OutboundUdp {
 public:
  // Binds to an ephemeral loopback IPv4 port. The throwing overloads of open and bind mean a
  // failure surfaces as an exception from the constructor.
  TestUdp(asio::io_context& io, std::atomic<int>& closes) : s_(io), closes_(closes) {
    s_.open(asio::ip::udp::v4());
    s_.bind({asio::ip::address_v4::loopback(), 0});
  }
  void AsyncReceiveFrom(asio::mutable_buffer b, ReceiveHandler h) override {
    // from_ is one member that asio fills when the datagram arrives, so the lambda reads it only
    // after completion. It captures this, so the object must outlive the pending receive.
    s_.async_receive_from(b, from_, [this, h](const asio::error_code& ec, std::size_t n) {
      // On error the handler gets an empty address string rather than a stale sender.
      h(ec, n, ec ? std::string() : hy2::AddressText({from_.address(), from_.port()}));
    });
  }
  void AsyncSendTo(asio::const_buffer b, const std::string& target, hy2::IoHandler h) override {
    std::string host, port;
    asio::error_code ec;
    if (!SplitHostPort(target, host, port)) return h(asio::error::invalid_argument, 0);
    // make_address accepts only IP literals, so a host name fails here, and the handler is then
    // called inline rather than posted.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return h(ec, 0);
    s_.async_send_to(b, {addr, static_cast<uint16_t>(std::stoi(port))}, std::move(h));
  }
  void Close() override {
    // Counted before closing, so the count includes sockets whose close call fails.
    ++closes_;
    asio::error_code ec;
    s_.close(ec);
  }

 private:
  asio::ip::udp::socket s_;
  asio::ip::udp::endpoint from_;
  std::atomic<int>& closes_;
};

class TestOutbound : public hy2::Outbound {
 public:
  explicit TestOutbound(asio::io_context& io) : io_(io) {}
  // Three outcomes: a silent target returns a cancel function and never completes on its own; a
  // refused or unsplittable target posts an error and returns no cancel function; anything else
  // really connects.
  CancelDial DialTcp(const hy2::OutboundClient&, const std::string& target,
                     DialHandler handler) override {
    // rfind with position 0 matches only at the start, acting as a prefix test.
    if (target.rfind("silent.test:", 0) == 0) {
      // Never answers by itself; cancelling ends it, as the contract says.
      return [this, handler] {
        // The error is posted rather than called, so the dial handler runs later on io_ and never
        // inside the cancel call itself.
        ++dialsCancelled;
        asio::post(io_, [handler] { handler(base::Error("dial cancelled")); });
      };
    }
    std::string host, port;
    if (target.rfind("refuse.test:", 0) == 0 || !SplitHostPort(target, host, port)) {
      asio::post(io_, [handler] { handler(base::Error("dial refused by test: no such target")); });
      return nullptr;
    }
    // The socket lives in a shared_ptr captured by the completion handler, which keeps it alive
    // until async_connect finishes.
    auto sock = std::make_shared<asio::ip::tcp::socket>(io_);
    asio::error_code ec;
    asio::ip::tcp::endpoint ep(asio::ip::make_address(host, ec),
                               static_cast<uint16_t>(std::stoi(port)));
    sock->async_connect(ep, [sock, handler](const asio::error_code& ec) {
      if (ec) return handler(base::Error("dial tcp: " + ec.message()));
      // On success the connected socket is moved into a new TestTcp, which takes ownership of it.
      handler(std::unique_ptr<hy2::OutboundTcp>(new TestTcp(std::move(*sock))));
    });
    return nullptr;
  }
  base::Result<std::unique_ptr<hy2::OutboundUdp>> OpenUdp(const hy2::OutboundClient&,
                                                          const std::string&) override {
    // Every call opens a fresh socket, and all of them report closes to the same udpCloses
    // counter.
    return std::unique_ptr<hy2::OutboundUdp>(new TestUdp(io_, udpCloses));
  }
  std::atomic<int> udpCloses{0};
  std::atomic<int> dialsCancelled{0};

 private:
  asio::io_context& io_;
};

// ---- loopback echo servers on their own thread ----

class EchoServers {
 public:
  // Each endpoint binds to port 0 so the OS chooses a free port. The accept and receive chains are
  // started before the thread runs io_, so run() has pending work and does not return at once.
  EchoServers()
      : acceptor_(io_, {asio::ip::address_v4::loopback(), 0}),
        bench_(io_, {asio::ip::address_v4::loopback(), 0}),
        udp_(io_, {asio::ip::address_v4::loopback(), 0}) {
    Accept();
    AcceptBench();
    ReceiveUdp();
    thread_ = std::thread([this] { io_.run(); });
  }
  // stop() abandons pending handlers, and join waits for run() to return before the members are
  // destroyed.
  ~EchoServers() {
    io_.stop();
    thread_.join();
  }
  // Reports the port actually bound, which is known only after construction.
  std::string TcpTarget() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // Speaks the client's transfer protocol: 'D' + 8-byte count asks for that
  // many bytes; 'U' counts bytes until end of stream and answers the count.
  std::string BenchTarget() const {
    return "127.0.0.1:" + std::to_string(bench_.local_endpoint().port());
  }
  std::string UdpTarget() const {
    return "127.0.0.1:" + std::to_string(udp_.local_endpoint().port());
  }

 private:
  // Re-arms after each accepted connection. An accept error ends the loop for good.
  void Accept() {
    acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      // Each connection gets its own 64 KiB buffer, and the lambdas' shared_ptr copies keep it
      // alive.
      Echo(sock, std::make_shared<std::array<char, 65536>>());
      Accept();
    });
  }
  // Reads some bytes, writes exactly those back, and repeats. Any read error, end of stream
  // included, shuts down the send side so the peer also sees end of stream.
  void Echo(std::shared_ptr<asio::ip::tcp::socket> s, std::shared_ptr<std::array<char, 65536>> b) {
    s->async_read_some(asio::buffer(*b), [this, s, b](const asio::error_code& ec, std::size_t n) {
      if (ec) {
        asio::error_code ig;
        s->shutdown(asio::socket_base::shutdown_send, ig);
        return;
      }
      asio::async_write(*s, asio::buffer(b->data(), n),
                        [this, s, b](const asio::error_code& ec, std::size_t) {
                          if (!ec) Echo(s, b);
                        });
    });
  }
  // count holds the requested byte total in 'D' mode and the running received total otherwise.
  struct BenchConn {
    explicit BenchConn(asio::ip::tcp::socket s) : sock(std::move(s)) {}
    asio::ip::tcp::socket sock;
    std::array<uint8_t, 65536> buf{};
    uint64_t count = 0;
  };
  // The first byte selects the mode; any byte other than 'D' starts counting mode, and that first
  // byte is not counted.
  void AcceptBench() {
    bench_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto c = std::make_shared<BenchConn>(std::move(s));
      asio::async_read(c->sock, asio::buffer(c->buf.data(), 1),
                       [this, c](const asio::error_code& ec, std::size_t) {
                         if (ec) return;
                         if (c->buf[0] == 'D') {
                           asio::async_read(c->sock, asio::buffer(c->buf.data(), 8),
                                            [this, c](const asio::error_code& ec, std::size_t) {
                                              if (ec) return;
                                              // Big-endian decode: bytes 00 00 00 00 00 00 01 00
                                              // give 256.
                                              for (int i = 0; i < 8; ++i) {
                                                c->count = c->count << 8 | c->buf[i];
                                              }
                                              SendBench(c);
                                            });
                         } else {
                           CountBench(c);
                         }
                       });
      AcceptBench();
    });
  }
  // Sends whatever the buffer holds, in chunks of up to 64 KiB, until count reaches zero, then
  // half-closes.
  void SendBench(std::shared_ptr<BenchConn> c) {
    if (c->count == 0) {
      asio::error_code ig;
      c->sock.shutdown(asio::socket_base::shutdown_send, ig);
      return;
    }
    // With a count of 100000 this sends 65536 bytes, then 34464, then shuts down.
    std::size_t n = std::min<uint64_t>(c->count, c->buf.size());
    c->count -= n;
    asio::async_write(c->sock, asio::buffer(c->buf.data(), n),
                      [this, c](const asio::error_code& ec, std::size_t) {
                        if (!ec) SendBench(c);
                      });
  }
  // Adds n even when an error arrives, then replies after the first error (normally end of stream)
  // with the total as 8 big-endian bytes.
  void CountBench(std::shared_ptr<BenchConn> c) {
    c->sock.async_read_some(asio::buffer(c->buf),
                            [this, c](const asio::error_code& ec, std::size_t n) {
                              c->count += n;
                              if (!ec) return CountBench(c);
                              for (int i = 0; i < 8; ++i)
                                c->buf[i] = static_cast<uint8_t>(c->count >> (56 - 8 * i));
                              asio::async_write(c->sock, asio::buffer(c->buf.data(), 8),
                                                [c](const asio::error_code&, std::size_t) {});
                            });
  }
  // Replies with a blocking send_to to the sender and only then re-arms, so the single buffer and
  // udpFrom_ are never overwritten while still in use.
  void ReceiveUdp() {
    udp_.async_receive_from(asio::buffer(udpBuf_), udpFrom_,
                            [this](const asio::error_code& ec, std::size_t n) {
                              if (ec) return;
                              asio::error_code ig;
                              udp_.send_to(asio::buffer(udpBuf_.data(), n), udpFrom_, 0, ig);
                              ReceiveUdp();
                            });
  }

  // io_ must be declared before the sockets, because members are built in declaration order and
  // each socket's constructor takes io_.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::ip::tcp::acceptor bench_;
  asio::ip::udp::socket udp_;
  std::array<char, 65536> udpBuf_{};
  asio::ip::udp::endpoint udpFrom_;
  std::thread thread_;
};

}  // namespace hy2test
