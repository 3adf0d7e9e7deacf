#include "hysrv/outbound.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <deque>
#include <functional>
#include <optional>

namespace hysrv {
namespace {

using namespace std::chrono_literals;

// Echoes every TCP connection on a loopback port, on the test's io_context.
class TcpEcho {
 public:
  TcpEcho(asio::io_context& io, const char* host = "127.0.0.1")
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0)) {
    accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void read() {
      socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        asio::async_write(self->socket, asio::buffer(self->buf.data(), n), [self](auto ec, size_t) {
          if (!ec) self->read();
        });
      });
    }
    asio::ip::tcp::socket socket;
    std::array<char, 4096> buf;
  };
  void accept() {
    acceptor_.async_accept([this](auto ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
};

class OutboundTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds; a bounded wait so a lost handler fails
  // the test instead of hanging it.
  void runUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_for(5ms);
    }
    ASSERT_TRUE(done()) << "timed out";
  }

  base::Result<std::unique_ptr<hy2::OutboundTcp>> dial(directOutbound& out,
                                                       const std::string& target) {
    std::optional<base::Result<std::unique_ptr<hy2::OutboundTcp>>> got;
    out.DialTcp(target, [&](base::Result<std::unique_ptr<hy2::OutboundTcp>> r) {
      got.emplace(std::move(r));
    });
    EXPECT_FALSE(got.has_value()) << "handler ran inside DialTcp";
    runUntil([&] { return got.has_value(); });
    if (!got) return base::Error("no result");
    return std::move(*got);
  }

  std::shared_ptr<const protectedTargets> protect(std::vector<std::string> addrs) {
    auto p = protectedTargets::Parse(addrs);
    EXPECT_TRUE(p.ok());
    return std::make_shared<const protectedTargets>(*p);
  }

  asio::io_context io;
  std::shared_ptr<liveStats> stats = std::make_shared<liveStats>();
};

TEST_F(OutboundTest, TcpCountsWrittenBytesUpAndReadBytesDown) {
  TcpEcho echo(io), echo6(io, "::1");
  directOutbound out(io, stats, nullptr);
  for (std::string target :
       {"127.0.0.1:" + std::to_string(echo.port()), "localhost:" + std::to_string(echo.port()),
        "[::1]:" + std::to_string(echo6.port())}) {
    SCOPED_TRACE(target);
    auto conn = dial(out, target);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    std::int64_t up0 = stats->bytesUp, down0 = stats->bytesDown;

    std::string payload(10000, 'x');
    bool wrote = false;
    (*conn)->AsyncWrite(asio::buffer(payload), [&](const asio::error_code& ec, size_t n) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, payload.size());
      wrote = true;
    });
    runUntil([&] { return wrote; });
    EXPECT_EQ(stats->bytesUp - up0, 10000);

    std::string back;
    std::array<char, 3000> buf;
    std::function<void()> readMore = [&] {
      (*conn)->AsyncRead(asio::buffer(buf), [&](const asio::error_code& ec, size_t n) {
        ASSERT_FALSE(ec) << ec.message();
        back.append(buf.data(), n);
        if (back.size() < payload.size()) readMore();
      });
    };
    readMore();
    runUntil([&] { return back.size() >= payload.size(); });
    EXPECT_EQ(back, payload);
    EXPECT_EQ(stats->bytesDown - down0, 10000);
    (*conn)->Close();
  }
}

// Scripted results stand in for a connection that accepts only part of a
// write or fails mid-read, which a loopback socket will not do on demand.
class ScriptedConn : public hy2::OutboundTcp {
 public:
  struct Step {
    asio::error_code ec;
    size_t n;
  };
  std::deque<Step> reads, writes;
  void AsyncRead(asio::mutable_buffer, hy2::IoHandler h) override {
    auto s = reads.front();
    reads.pop_front();
    h(s.ec, s.n);
  }
  void AsyncWrite(asio::const_buffer, hy2::IoHandler h) override {
    auto s = writes.front();
    writes.pop_front();
    h(s.ec, s.n);
  }
  void ShutdownWrite() override {}
  void Close() override {}
};

TEST_F(OutboundTest, CountingConnCountsWhatMovedEvenWithAnError) {
  auto inner = std::make_unique<ScriptedConn>();
  inner->writes = {{{}, 100}, {asio::error::broken_pipe, 37}, {asio::error::broken_pipe, 0}};
  inner->reads = {{{}, 50}, {asio::error::connection_reset, 9}, {asio::error::eof, 0}};
  countingConn conn(std::move(inner), stats);
  char buf[200];
  std::vector<std::pair<asio::error_code, size_t>> seen;
  auto record = [&](const asio::error_code& ec, size_t n) { seen.emplace_back(ec, n); };
  for (int i = 0; i < 3; ++i) conn.AsyncWrite(asio::buffer(buf), record);
  EXPECT_EQ(stats->bytesUp.load(), 137);
  for (int i = 0; i < 3; ++i) conn.AsyncRead(asio::buffer(buf), record);
  EXPECT_EQ(stats->bytesDown.load(), 59);
  // Results pass through unchanged.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[1].first, asio::error::broken_pipe);
  EXPECT_EQ(seen[1].second, 37u);
  EXPECT_EQ(seen[5].first, asio::error::eof);
}

// The library keeps a stream's connection alive from the handlers it passes
// in. When the loop stops with a read still queued (the server closing), the
// loop's teardown must free that handler and with it the stream.
TEST(CountingConnLifetime, PendingHandlerIsFreedWhenTheLoopGoesAway) {
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::ip::tcp::acceptor> acceptor;
  acceptor.emplace(*io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket socket(*io);
  socket.connect(acceptor->local_endpoint());
  struct Stream {
    std::shared_ptr<hy2::OutboundTcp> out;
    std::array<char, 64> buf;
  };
  auto stream = std::make_shared<Stream>();
  stream->out = std::make_shared<countingConn>(std::make_unique<tcpConn>(std::move(socket)),
                                               std::make_shared<liveStats>());
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto handler = [stream](const asio::error_code&, size_t) {};
    if (write)
      stream->out->AsyncWrite(asio::buffer(stream->buf), handler);
    else
      stream->out->AsyncRead(asio::buffer(stream->buf), handler);
  }
  stream->out->Close();
  std::weak_ptr<Stream> watch = stream;
  stream.reset();
  acceptor.reset();
  io.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(OutboundTest, TcpDialFailuresAreReturnedAndCountNothing) {
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t closedPort;
  {
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  directOutbound out(io, stats, nullptr);
  struct Case {
    std::string target;
    std::string wantPrefix;
    std::string wantPart;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(closedPort),
       "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": connect: ", "refused"},
      {"127.0.0.1", "dial tcp: ", "missing port"},
      {"bad..name:80", "dial tcp: lookup bad..name: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = dial(out, c.target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.wantPrefix, 0), 0u) << r.error().message();
    EXPECT_NE(r.error().message().find(c.wantPart), std::string::npos) << r.error().message();
  }
  EXPECT_EQ(stats->bytesUp.load(), 0);
  EXPECT_EQ(stats->bytesDown.load(), 0);
}

TEST_F(OutboundTest, TcpDialGivesUpAtTheTimeLimit) {
  // A listener whose accept queue is full drops further connection
  // attempts, so the next dial neither succeeds nor fails by itself.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::uint16_t port = ntohs(sa.sin_port);
  // One connection fills the queue; a second makes sure of it. Both are
  // non-blocking, as the second one stays pending.
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(c, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    fillers.push_back(c);
  }
  directOutbound out(io, stats, nullptr, 150ms);
  std::string target = "127.0.0.1:" + std::to_string(port);
  auto start = std::chrono::steady_clock::now();
  auto r = dial(out, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + target + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  for (int c : fillers) ::close(c);
  ::close(fd);
}

TEST_F(OutboundTest, ProtectedPortIsRefusedOtherLoopbackPortsStayReachable) {
  TcpEcho dashboard(io), other(io);
  std::string dport = std::to_string(dashboard.port());
  directOutbound out(io, stats, protect({"127.0.0.1:" + dport}));
  for (std::string target :
       {"127.0.0.1:" + dport, "localhost:" + dport, "0.0.0.0:" + dport, "[::1]:" + dport,
        "[::ffff:127.0.0.1]:" + dport, "127.1.2.3:" + dport}) {
    SCOPED_TRACE(target);
    auto r = dial(out, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), protectedRefusal(target));
  }
  auto ok = dial(out, "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  if (ok.ok()) (*ok)->Close();
}

class UdpPeer {
 public:
  UdpPeer(asio::io_context& io, const char* host = "127.0.0.1")
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(host), 0)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  asio::ip::udp::socket socket;
};

TEST_F(OutboundTest, UdpRelayCountsSentAndReceivedDatagrams) {
  directOutbound out(io, stats, nullptr);
  auto relay = out.OpenUdp("ignored:1");
  ASSERT_TRUE(relay.ok()) << relay.error().message();

  struct Case {
    const char* peerHost;
    const char* targetHost;  // as a client writes it
    const char* senderHost;  // as the relay reports the reply's sender
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "localhost", "127.0.0.1"},
      {"::1", "[::1]", "[::1]"},
  };
  std::int64_t wantUp = 0, wantDown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetHost);
    asio::error_code ec;
    asio::ip::udp::socket peer(io);
    auto peerAddr = asio::ip::make_address(c.peerHost);
    peer.open(peerAddr.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (!ec) peer.bind({peerAddr, 0}, ec);
    if (ec) {
      ADD_FAILURE() << "no loopback socket on " << c.peerHost << ": " << ec.message();
      continue;
    }
    std::string port = std::to_string(peer.local_endpoint().port());
    std::string payload(700, 'u');
    bool sent = false;
    (*relay)->AsyncSendTo(asio::buffer(payload), std::string(c.targetHost) + ":" + port,
                          [&](const asio::error_code& ec, size_t n) {
                            EXPECT_FALSE(ec) << ec.message();
                            EXPECT_EQ(n, payload.size());
                            sent = true;
                          });
    runUntil([&] { return sent; });
    wantUp += 700;
    EXPECT_EQ(stats->bytesUp.load(), wantUp);

    std::array<char, 2048> in;
    asio::ip::udp::endpoint from;
    EXPECT_EQ(peer.receive_from(asio::buffer(in), from), 700u);
    peer.send_to(asio::buffer("reply!", 6), from);

    std::array<char, 4096> buf;
    std::optional<std::string> sender;
    size_t n = 0;
    (*relay)->AsyncReceiveFrom(asio::buffer(buf),
                               [&](const asio::error_code& ec, size_t count, const std::string& s) {
                                 EXPECT_FALSE(ec);
                                 n = count;
                                 sender = s;
                               });
    runUntil([&] { return sender.has_value(); });
    EXPECT_EQ(n, 6u);
    wantDown += 6;
    EXPECT_EQ(stats->bytesDown.load(), wantDown);
    EXPECT_EQ(*sender, std::string(c.senderHost) + ":" + port);
  }
  (*relay)->Close();
}

TEST_F(OutboundTest, UdpDatagramsThatCannotBeSentCountNothing) {
  UdpPeer dashboard(io), other(io);
  std::string dport = std::to_string(dashboard.port());
  directOutbound out(io, stats, protect({"127.0.0.1:" + dport}));
  auto relay = out.OpenUdp("x:1");
  ASSERT_TRUE(relay.ok());
  struct Case {
    std::string target;
    asio::error_code want;  // empty: any error
  };
  const Case cases[] = {
      {"127.0.0.1:" + dport, asio::error::access_denied},
      {"localhost:" + dport, asio::error::access_denied},
      {"0.0.0.0:" + dport, asio::error::access_denied},
      {"bad..name:53", {}},
      {"no-port", asio::error::invalid_argument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<asio::error_code> result;
    size_t n = 99;
    (*relay)->AsyncSendTo(asio::buffer("data", 4), c.target,
                          [&](const asio::error_code& ec, size_t count) {
                            result = ec;
                            n = count;
                          });
    EXPECT_FALSE(result.has_value()) << "handler ran inside AsyncSendTo";
    runUntil([&] { return result.has_value(); });
    EXPECT_TRUE(*result);
    if (c.want) {
      EXPECT_EQ(*result, c.want) << result->message();
    }
    EXPECT_EQ(n, 0u);
  }
  EXPECT_EQ(stats->bytesUp.load(), 0);

  // The same relay still reaches an unprotected loopback port.
  bool sent = false;
  (*relay)->AsyncSendTo(asio::buffer("data", 4), "127.0.0.1:" + std::to_string(other.port()),
                        [&](const asio::error_code& ec, size_t n) {
                          EXPECT_FALSE(ec);
                          sent = true;
                        });
  runUntil([&] { return sent; });
  EXPECT_EQ(stats->bytesUp.load(), 4);
}

TEST_F(OutboundTest, UdpRelayWithoutStatsRelaysAndReportsReceiveErrors) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  UdpPeer peer(io);
  udpRelay relay(std::move(s), nullptr, nullptr);
  bool sent = false;
  relay.AsyncSendTo(asio::buffer("abc", 3), "127.0.0.1:" + std::to_string(peer.port()),
                    [&](const asio::error_code& ec, size_t n) {
                      EXPECT_EQ(n, 3u);
                      sent = true;
                    });
  runUntil([&] { return sent; });

  std::array<char, 64> buf;
  std::optional<asio::error_code> err;
  std::string sender = "unset";
  relay.AsyncReceiveFrom(asio::buffer(buf),
                         [&](const asio::error_code& ec, size_t n, const std::string& from) {
                           err = ec;
                           sender = from;
                           EXPECT_EQ(n, 0u);
                         });
  relay.Close();
  runUntil([&] { return err.has_value(); });
  EXPECT_TRUE(*err);
  EXPECT_EQ(sender, "");
}

}  // namespace
}  // namespace hysrv
