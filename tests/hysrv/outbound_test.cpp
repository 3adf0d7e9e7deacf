/*
 * Tests DirectOutbound's TCP dialing and UDP relaying, and CountingConn's byte accounting, with
 * real loopback sockets on one io_context. The helper peers (TcpEcho, Greeter, SilentListener,
 * UdpPeer) share that loop with the code under test, so every wait goes through RunUntil. RunUntil
 * pumps the loop in 5 ms slices up to a 10 s limit. Dials go through the fixture's dial helper,
 * which also checks that DialTcp never calls its result handler before returning. The
 * TcpDialSettings built by Dial carry the shared LiveStats, an optional TargetGuard, an optional
 * lookup override and a timeout. The tests compare changes in LiveStats with the bytes actually
 * moved.
 */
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
#include <thread>

namespace hysrv {
namespace {

using namespace std::chrono_literals;

// Echoes every TCP connection on a loopback port, on the test's io_context.
class TcpEcho {
 public:
  // Binds port 0 so the system picks a free port. Accepting starts in the constructor, so peers
  // are served as soon as the loop runs.
  TcpEcho(asio::io_context& io, const char* host = "127.0.0.1")
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0)) {
    Accept();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Each handler captures shared_from_this, which keeps a Session alive only while one of its
  // operations is pending. The first read or write error, such as the peer closing, ends it.
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    void read() {
      socket.async_read_some(asio::buffer(buf), [self = shared_from_this()](auto ec, size_t n) {
        if (ec) return;
        // Writes back exactly the n bytes just read. The next read starts only after the write
        // completes, so buf is not overwritten while it is being sent.
        asio::async_write(self->socket, asio::buffer(self->buf.data(), n), [self](auto ec, size_t) {
          if (!ec) self->read();
        });
      });
    }
    asio::ip::tcp::socket socket;
    std::array<char, 4096> buf;
  };
  // Re-arms after every accepted connection and stops at the first error, such as the acceptor
  // being closed.
  void Accept() {
    acceptor_.async_accept([this](auto ec, asio::ip::tcp::socket s) {
      if (ec) return;
      std::make_shared<Session>(std::move(s))->read();
      Accept();
    });
  }
  asio::ip::tcp::acceptor acceptor_;
};

class OutboundTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds; a bounded wait so a lost handler fails
  // the test instead of hanging it.
  void RunUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // run_for leaves the context stopped once it runs out of work. Without restart, every later
      // run_for would return at once and the loop would spin until the deadline.
      io.restart();
      io.run_for(5ms);
    }
    // Checks done once more, so a condition met in the last slice still counts.
    ASSERT_TRUE(done()) << "timed out";
  }

  base::Result<std::unique_ptr<hy2::OutboundTcp>> dial(DirectOutbound& out,
                                                       const std::string& target) {
    std::optional<base::Result<std::unique_ptr<hy2::OutboundTcp>>> got;
    out.DialTcp(kClient, target, [&](base::Result<std::unique_ptr<hy2::OutboundTcp>> r) {
      got.emplace(std::move(r));
    });
    // Results must be delivered through the loop. A handler run inside DialTcp would show up here
    // before any loop iteration.
    EXPECT_FALSE(got.has_value()) << "handler ran inside DialTcp";
    RunUntil([&] { return got.has_value(); });
    // Reached only when RunUntil's assertion failed; returning an error keeps callers from
    // dereferencing an empty optional.
    if (!got) return base::Error("no result");
    return std::move(*got);
  }

  // Loopback targets allowed, as the tests' echo peers live there, but for
  // the ports of `addrs`.
  std::shared_ptr<TargetGuard> protect(std::vector<std::string> addrs) {
    auto p = ProtectedTargets::Parse(addrs);
    EXPECT_TRUE(p.ok());
    TargetGuard::Options options;
    options.protect = *p;
    options.policy.allowLoopback = true;
    return std::make_shared<TargetGuard>(std::move(options));
  }

  // With no lookup given, names such as localhost still resolve, as the first TCP test shows.
  TcpDialSettings Dial(std::shared_ptr<TargetGuard> guard = nullptr,
                       std::chrono::milliseconds timeout = 10s, TcpLookup lookup = nullptr) {
    return TcpDialSettings{stats, std::move(guard), std::move(lookup), timeout};
  }

  // The client address and name passed to every dial and relay open in these tests.
  const hy2::OutboundClient kClient{"203.0.113.9:4433", "test-client"};

  asio::io_context io;
  std::shared_ptr<LiveStats> stats = std::make_shared<LiveStats>();
};

// Three targets are tried in turn: an IPv4 literal, the name localhost, and an IPv6 literal on a
// second echo peer.
TEST_F(OutboundTest, TcpCountsWrittenBytesUpAndReadBytesDown) {
  TcpEcho echo(io), echo6(io, "::1");
  DirectOutbound out(io, Dial());
  for (std::string target :
       {"127.0.0.1:" + std::to_string(echo.port()), "localhost:" + std::to_string(echo.port()),
        "[::1]:" + std::to_string(echo6.port())}) {
    SCOPED_TRACE(target);
    auto conn = dial(out, target);
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    // The counters add up across loop iterations, so each target is checked against the values it
    // started from.
    std::int64_t up0 = stats->bytesUp, down0 = stats->bytesDown;

    std::string payload(10000, 'x');
    bool wrote = false;
    (*conn)->AsyncWrite(asio::buffer(payload), [&](const asio::error_code& ec, size_t n) {
      EXPECT_FALSE(ec);
      EXPECT_EQ(n, payload.size());
      wrote = true;
    });
    RunUntil([&] { return wrote; });
    EXPECT_EQ(stats->bytesUp - up0, 10000);

    std::string back;
    // The buffer is smaller than the payload, so the echo comes back over several reads: 10000
    // bytes take at least four reads of up to 3000.
    std::array<char, 3000> buf;
    std::function<void()> readMore = [&] {
      (*conn)->AsyncRead(asio::buffer(buf), [&](const asio::error_code& ec, size_t n) {
        ASSERT_FALSE(ec) << ec.message();
        back.append(buf.data(), n);
        // The read re-issues itself until every echoed byte is back.
        if (back.size() < payload.size()) readMore();
      });
    };
    readMore();
    RunUntil([&] { return back.size() >= payload.size(); });
    EXPECT_EQ(back, payload);
    EXPECT_EQ(stats->bytesDown - down0, 10000);
    (*conn)->Close();
  }
}

// Scripted results stand in for a connection that accepts only part of a
// write or fails mid-read, which a loopback socket will not do on demand.
class ScriptedConn : public hy2::OutboundTcp {
 public:
  // One scripted result: the error and the byte count a single call reports.
  struct Step {
    asio::error_code ec;
    size_t n;
  };
  std::deque<Step> reads, writes;
  // Each call takes the next scripted step and completes at once, so the counters can be read as
  // soon as the call returns.
  void AsyncRead(hy2::ReadBuffers, hy2::IoHandler h) override {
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

// CountingConn counts n even when an error comes with it. Writes of 100, 37 and 0 total 137 up;
// reads of 50, 9 and 0 total 59 down.
TEST_F(OutboundTest, CountingConnCountsWhatMovedEvenWithAnError) {
  auto inner = std::make_unique<ScriptedConn>();
  inner->writes = {{{}, 100}, {asio::error::broken_pipe, 37}, {asio::error::broken_pipe, 0}};
  inner->reads = {{{}, 50}, {asio::error::connection_reset, 9}, {asio::error::eof, 0}};
  CountingConn conn(std::move(inner), stats);
  char buf[200];
  std::vector<std::pair<asio::error_code, size_t>> seen;
  auto record = [&](const asio::error_code& ec, size_t n) { seen.emplace_back(ec, n); };
  for (int i = 0; i < 3; ++i) conn.AsyncWrite(asio::buffer(buf), record);
  EXPECT_EQ(stats->bytesUp.load(), 137);
  for (int i = 0; i < 3; ++i) conn.AsyncRead(asio::buffer(buf), record);
  EXPECT_EQ(stats->bytesDown.load(), 59);
  // Results pass through unchanged.
  ASSERT_EQ(seen.size(), 6u);
  // The second write's broken_pipe and its 37 bytes reach the caller unchanged.
  EXPECT_EQ(seen[1].first, asio::error::broken_pipe);
  EXPECT_EQ(seen[1].second, 37u);
  EXPECT_EQ(seen[5].first, asio::error::eof);
}

// What has arrived is taken at once and counted; nothing yet is
// would_block, the target's close is eof, and the asynchronous read still
// works after the socket went non-blocking.
TEST_F(OutboundTest, TcpReadsWhatHasArrivedWithoutWaiting) {
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket ours(io), target(io);
  // connect completes into the listen backlog before accept runs, so doing both blocking calls on
  // one thread does not hang.
  ours.connect(acceptor.local_endpoint());
  acceptor.accept(target);
  CountingConn conn(std::make_unique<TcpConn>(std::move(ours)), stats);
  std::array<char, 64> buf;
  asio::error_code ec;
  // Nothing has been sent yet, so TryRead returns 0 with would_block instead of waiting.
  EXPECT_EQ(conn.TryRead(asio::buffer(buf), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  asio::write(target, asio::buffer("hello", 5));
  std::size_t n = 0;
  // Delivery need not be complete when write returns: wait for it.
  for (int i = 0; i < 1000 && (n = conn.TryRead(asio::buffer(buf), ec)) == 0; ++i) {
    ASSERT_EQ(ec, asio::error::would_block);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(ec);
  EXPECT_EQ(std::string(buf.data(), n), "hello");
  // Bytes taken by TryRead are counted the same as those from AsyncRead.
  EXPECT_EQ(stats->bytesDown.load(), 5);

  asio::write(target, asio::buffer("more", 4));
  std::optional<std::size_t> got;
  conn.AsyncRead(asio::buffer(buf), [&](const asio::error_code& e, size_t count) {
    EXPECT_FALSE(e);
    got = count;
  });
  RunUntil([&] { return got.has_value(); });
  // The asynchronous read takes the 4 bytes of "more", which brings bytesDown to 5 + 4 = 9.
  EXPECT_EQ(*got, 4u);

  target.close();
  // The comma expression runs TryRead and then tests only its error code. The loop goes on while
  // the error is would_block, for at most about a second.
  for (int i = 0; i < 1000 && (conn.TryRead(asio::buffer(buf), ec), ec == asio::error::would_block);
       ++i) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ec, asio::error::eof);
  // Reaching eof adds nothing to the 9 bytes already counted.
  EXPECT_EQ(stats->bytesDown.load(), 9);
}

// The library keeps a stream's connection alive from the handlers it passes
// in. When the loop stops with a read still queued (the server closing), the
// loop's teardown must free that handler and with it the stream.
TEST(CountingConnLifetime, PendingHandlerIsFreedWhenTheLoopGoesAway) {
  auto io = std::make_unique<asio::io_context>();
  std::optional<asio::ip::tcp::acceptor> acceptor;
  // Kept in an optional so it can be destroyed before the io_context it belongs to.
  acceptor.emplace(*io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket socket(*io);
  socket.connect(acceptor->local_endpoint());
  struct Stream {
    std::shared_ptr<hy2::OutboundTcp> out;
    std::array<char, 64> buf;
  };
  auto stream = std::make_shared<Stream>();
  stream->out = std::make_shared<CountingConn>(std::make_unique<TcpConn>(std::move(socket)),
                                               std::make_shared<LiveStats>());
  // Queues one read and one write. Each handler captures stream, making a cycle: stream owns out,
  // out's pending operations own the handlers, and the handlers own stream.
  for (bool write : {false, true}) {
    SCOPED_TRACE(write ? "write" : "read");
    auto handler = [stream](const asio::error_code&, size_t) {};
    if (write)
      stream->out->AsyncWrite(asio::buffer(stream->buf), handler);
    else
      stream->out->AsyncRead(asio::buffer(stream->buf), handler);
  }
  // Close cancels both operations, but their handlers are only queued: the loop never runs again,
  // so only destroying the io_context can release them.
  stream->out->Close();
  std::weak_ptr<Stream> watch = stream;
  stream.reset();
  acceptor.reset();
  io.reset();
  // An expired watch means the last references, held by the queued handlers, were freed when the
  // loop was torn down.
  EXPECT_TRUE(watch.expired());
}

TEST_F(OutboundTest, TcpDialFailuresAreReturnedAndCountNothing) {
  // A port nobody listens on: bind one, then let it go.
  std::uint16_t closedPort;
  {
    // Binding port 0 and closing at the end of the block leaves a port with no listener, so a
    // connect to it is refused.
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = a.local_endpoint().port();
  }
  DirectOutbound out(io, Dial());
  struct Case {
    std::string target;
    std::string wantPrefix;
    std::string wantPart;
  };
  // Each case gives a target, the required start of the error message and a part it must contain.
  // An empty part matches any message.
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
  // Failed dials add nothing to either byte counter.
  EXPECT_EQ(stats->bytesUp.load(), 0);
  EXPECT_EQ(stats->bytesDown.load(), 0);
}

// A loopback listener whose accept queue is full: it drops further
// connection attempts, so a dial to it neither succeeds nor fails by itself,
// like one to an address that does not answer.
class SilentListener {
 public:
  // Backlog 0 plus two filler connections leaves no room in the accept queue. Further connection
  // attempts are then dropped rather than refused, so a dial neither completes nor fails.
  explicit SilentListener(bool v6) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
      sa->sin6_family = AF_INET6;
      sa->sin6_addr = in6addr_loopback;
      len = sizeof *sa;
    } else {
      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
      sa->sin_family = AF_INET;
      sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *sa;
    }
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len), 0);
    EXPECT_EQ(::listen(fd_, 0), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    // Read back with getsockname because bind asked for port 0; the zero-initialised
    // sockaddr_storage left the port at 0.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // One connection fills the queue; a second makes sure of it. Both are
    // non-blocking, as the second one stays pending.
    for (int i = 0; i < 2; ++i) {
      int c = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&ss), len);
      fillers_.push_back(c);
    }
  }
  ~SilentListener() {
    // Closes the fillers before the listening socket.
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Says which listener answered, then stays open.
class Greeter {
 public:
  // Accepts one connection and writes the greeting to it. Keeping the socket in peer_ keeps that
  // connection open after the write.
  Greeter(asio::io_context& io, const char* host, std::string greeting)
      : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address(host), 0)),
        greeting_(std::move(greeting)) {
    acceptor_.async_accept([this](auto ec, asio::ip::tcp::socket s) {
      if (ec) return;
      peer_ = std::move(s);
      asio::async_write(peer_, asio::buffer(greeting_), [](auto, size_t) {});
    });
  }
  asio::ip::tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::ip::tcp::acceptor acceptor_;
  std::string greeting_;
  // Initialised from acceptor_'s executor, which works only because acceptor_ is declared first
  // and so is constructed first.
  asio::ip::tcp::socket peer_{acceptor_.get_executor()};
};

// Nothing answers the dial, so only the 150 ms limit can end it. The message must be exactly "i/o
// timeout", and at least 150 ms must have passed.
TEST_F(OutboundTest, TcpDialGivesUpAtTheTimeLimit) {
  SilentListener silent(false);
  DirectOutbound out(io, Dial(nullptr, 150ms));
  std::string target = "127.0.0.1:" + std::to_string(silent.port());
  auto start = std::chrono::steady_clock::now();
  auto r = dial(out, target);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tcp " + target + ": i/o timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

// A name with addresses of both families, whatever order the lookup gives.
TcpLookup LookupGiving(std::vector<asio::ip::tcp::endpoint> eps) {
  // Reports success at once with the fixed endpoints, whatever name and port are asked for. The
  // :80 in the dial target is never used, as each endpoint carries its own port.
  return [eps](const std::string&, const std::string&, auto done) { done({}, eps); };
}

// Reads once and returns what that read brought; an error makes the result empty. The greetings
// here are two bytes, which fit in the one read.
std::string FirstBytes(asio::io_context& io, hy2::OutboundTcp& conn, size_t n) {
  std::string got(n, 0);
  bool done = false;
  conn.AsyncRead(asio::buffer(got), [&](const asio::error_code& ec, size_t k) {
    got.resize(ec ? 0 : k);
    done = true;
  });
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_for(5ms);
  }
  return got;
}

TEST_F(OutboundTest, TcpDialPrefersIPv6AndTakesTheOtherFamilyWhenOneDoesNotAnswer) {
  SilentListener silent4(false), silent6(true);
  struct Case {
    const char* name;
    std::vector<std::string> addresses;  // in the order the lookup gives them
    std::string answer;
  };
  // Each case lists endpoints in lookup order and names the greeting that must come back. IPv6
  // wins even when IPv4 is listed first, and a silent address of either family falls back to the
  // other.
  const Case cases[] = {
      {"both answer", {"v4", "v6"}, "v6"},
      {"IPv6 silent", {"silent6", "v4"}, "v4"},
      {"IPv4 silent, listed first", {"silent4", "v6"}, "v6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New Greeters for each case, since each one accepts only a single connection.
    Greeter v4(io, "127.0.0.1", "v4"), v6(io, "::1", "v6");
    std::vector<asio::ip::tcp::endpoint> eps;
    for (const auto& a : c.addresses) {
      if (a == "v4") eps.push_back(v4.endpoint());
      if (a == "v6") eps.push_back(v6.endpoint());
      if (a == "silent4") eps.emplace_back(asio::ip::make_address("127.0.0.1"), silent4.port());
      if (a == "silent6") eps.emplace_back(asio::ip::make_address("::1"), silent6.port());
    }
    // Far longer than the stagger, far shorter than waiting out the first.
    DirectOutbound out(io, Dial(nullptr, 3s, LookupGiving(eps)));
    auto conn = dial(out, "dual.test:80");
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ(FirstBytes(io, **conn, 2), c.answer);
    (*conn)->Close();
  }
}

// With a 60 s limit, only the cancel function can end this dial soon.
TEST_F(OutboundTest, ACancelledDialEndsAtOnceWithItsError) {
  SilentListener silent(true);
  DirectOutbound out(io, Dial(nullptr, 60s));
  std::optional<base::Result<std::unique_ptr<hy2::OutboundTcp>>> got;
  std::string target = "[::1]:" + std::to_string(silent.port());
  auto cancel = out.DialTcp(
      kClient, target,
      [&](base::Result<std::unique_ptr<hy2::OutboundTcp>> r) { got.emplace(std::move(r)); });
  // DialTcp returns a callable that cancels the pending dial.
  ASSERT_TRUE(cancel);
  io.restart();
  // Runs the loop briefly so the dial is under way and still unanswered when it is cancelled.
  io.run_for(20ms);
  EXPECT_FALSE(got.has_value());
  cancel();
  RunUntil([&] { return got.has_value(); });
  ASSERT_FALSE(got->ok());
  // After cancel, the handler still runs through the loop, carrying "operation was canceled" after
  // the target.
  EXPECT_EQ(got->error().message(), "dial tcp " + target + ": operation was canceled");
}

// Only the dashboard port is protected, and only as 127.0.0.1. Every other spelling of a local
// address is refused with ProtectedRefusal(target): a name, the unspecified address, IPv6
// loopback, IPv4-mapped loopback and another 127/8 address.
TEST_F(OutboundTest, ProtectedPortIsRefusedOtherLoopbackPortsStayReachable) {
  TcpEcho dashboard(io), other(io);
  std::string dport = std::to_string(dashboard.port());
  DirectOutbound out(io, Dial(protect({"127.0.0.1:" + dport})));
  for (std::string target :
       {"127.0.0.1:" + dport, "localhost:" + dport, "0.0.0.0:" + dport, "[::1]:" + dport,
        "[::ffff:127.0.0.1]:" + dport, "127.1.2.3:" + dport}) {
    SCOPED_TRACE(target);
    auto r = dial(out, target);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), ProtectedRefusal(target));
  }
  // Another loopback port on the same host stays reachable.
  auto ok = dial(out, "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_TRUE(ok.ok()) << ok.error().message();
  if (ok.ok()) (*ok)->Close();
}

class UdpPeer {
 public:
  // Binds port 0 on host so each peer gets its own free port.
  UdpPeer(asio::io_context& io, const char* host = "127.0.0.1")
      : socket(io, asio::ip::udp::endpoint(asio::ip::make_address(host), 0)) {}
  std::uint16_t port() const { return socket.local_endpoint().port(); }
  asio::ip::udp::socket socket;
};

TEST_F(OutboundTest, UdpOutboundCountsSentAndReceivedDatagrams) {
  DirectOutbound out(io, Dial());
  // The relay is then used for targets given with each datagram.
  auto relay = out.OpenUdp(kClient, "ignored:1");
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
  // Totals build up across cases, since every case uses the same relay and LiveStats.
  std::int64_t wantUp = 0, wantDown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.targetHost);
    asio::error_code ec;
    asio::ip::udp::socket peer(io);
    auto peerAddr = asio::ip::make_address(c.peerHost);
    // A host without IPv6 loopback cannot open the "::1" peer. That case is recorded as a failure
    // and skipped rather than aborting the rest.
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
    RunUntil([&] { return sent; });
    wantUp += 700;
    EXPECT_EQ(stats->bytesUp.load(), wantUp);

    std::array<char, 2048> in;
    asio::ip::udp::endpoint from;
    EXPECT_EQ(peer.receive_from(asio::buffer(in), from), 700u);
    // Replies to the address the datagram came from, which is the relay's own socket.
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
    RunUntil([&] { return sender.has_value(); });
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
  DirectOutbound out(io, Dial(protect({"127.0.0.1:" + dport})));
  auto relay = out.OpenUdp(kClient, "x:1");
  ASSERT_TRUE(relay.ok());
  struct Case {
    std::string target;
    asio::error_code want;  // empty: any error
  };
  // Each case pairs a target with the error it must produce. A protected port gives access_denied
  // for a literal, a name or the unspecified address; a missing port gives invalid_argument; a bad
  // name may give any error.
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
    // Starts at 99 so the test can tell that the handler itself reported 0 bytes.
    size_t n = 99;
    (*relay)->AsyncSendTo(asio::buffer("data", 4), c.target,
                          [&](const asio::error_code& ec, size_t count) {
                            result = ec;
                            n = count;
                          });
    // Refusals, too, are delivered through the loop, never from inside the call.
    EXPECT_FALSE(result.has_value()) << "handler ran inside AsyncSendTo";
    RunUntil([&] { return result.has_value(); });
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
  RunUntil([&] { return sent; });
  // Only the one datagram that went out is counted: 4 bytes.
  EXPECT_EQ(stats->bytesUp.load(), 4);
}

// Literal targets go out at once; whatever needs waiting (a lookup, a
// refusal to report) is left to AsyncSendTo, and a lookup under way holds
// later datagrams back so that they keep their order.
TEST_F(OutboundTest, UdpOutboundSendsAtOnceOnlyWhatNeedsNoWaiting) {
  UdpPeer peer(io), dashboard(io);
  std::string port = std::to_string(peer.port());
  DirectOutbound out(io, Dial(protect({"127.0.0.1:" + std::to_string(dashboard.port())})));
  auto relay = out.OpenUdp(kClient, "x:1");
  ASSERT_TRUE(relay.ok());
  using Attempt = hy2::OutboundUdp::Attempt;
  struct Case {
    std::string target;
    Attempt want;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, Attempt::kSent},
      {"127.0.0.1:" + port, Attempt::kSent},  // the remembered target
      {"localhost:" + port, Attempt::kMustWait},
      {"127.0.0.1:" + std::to_string(dashboard.port()), Attempt::kMustWait},
      {"no-port", Attempt::kMustWait},
  };
  std::int64_t wantUp = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ((*relay)->TrySendTo(asio::buffer("12345", 5), c.target), c.want);
    if (c.want == Attempt::kSent) wantUp += 5;
    EXPECT_EQ(stats->bytesUp.load(), wantUp);
  }
  std::array<char, 64> in;
  asio::ip::udp::endpoint from;
  // Exactly the two kSent datagrams arrived at the peer, and the protected port received nothing.
  EXPECT_EQ(peer.socket.receive_from(asio::buffer(in), from), 5u);
  EXPECT_EQ(peer.socket.receive_from(asio::buffer(in), from), 5u);
  EXPECT_EQ(dashboard.socket.available(), 0u);

  bool lookedUp = false;
  (*relay)->AsyncSendTo(asio::buffer("name", 4), "localhost:" + port,
                        [&](const asio::error_code&, size_t) { lookedUp = true; });
  // While the localhost lookup is pending, even a literal target must wait, so it cannot overtake
  // the datagram queued ahead of it.
  EXPECT_EQ((*relay)->TrySendTo(asio::buffer("later", 5), "127.0.0.1:" + port), Attempt::kMustWait);
  RunUntil([&] { return lookedUp; });
  // Once the lookup has finished, a literal target is sent at once again.
  EXPECT_EQ((*relay)->TrySendTo(asio::buffer("later", 5), "127.0.0.1:" + port), Attempt::kSent);
}

TEST_F(OutboundTest, UdpOutboundReadsQueuedRepliesWithoutWaiting) {
  UdpPeer peer(io);
  DirectOutbound out(io, Dial());
  auto relay = out.OpenUdp(kClient, "x:1");
  ASSERT_TRUE(relay.ok());
  std::array<char, 64> buf;
  std::string sender = "unset";
  asio::error_code ec;
  // With nothing queued, TryReceiveFrom returns 0 and would_block instead of waiting.
  EXPECT_EQ((*relay)->TryReceiveFrom(asio::buffer(buf), sender, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  std::string port = std::to_string(peer.port());
  // The relay sends first so the peer learns the relay's address to reply to.
  ASSERT_EQ((*relay)->TrySendTo(asio::buffer("hi", 2), "127.0.0.1:" + port),
            hy2::OutboundUdp::Attempt::kSent);
  asio::ip::udp::endpoint relayEnd;
  std::array<char, 64> in;
  peer.socket.receive_from(asio::buffer(in), relayEnd);
  peer.socket.send_to(asio::buffer("one", 3), relayEnd);
  peer.socket.send_to(asio::buffer("three", 5), relayEnd);
  // Delivery need not be complete when send_to returns: wait for each.
  for (std::size_t want : {3u, 5u}) {
    std::size_t n = 0;
    for (int i = 0; i < 1000; ++i) {
      n = (*relay)->TryReceiveFrom(asio::buffer(buf), sender, ec);
      if (ec != asio::error::would_block) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, want);
    EXPECT_EQ(sender, "127.0.0.1:" + port);
  }
  // Both replies are counted: 3 + 5 = 8 bytes.
  EXPECT_EQ(stats->bytesDown.load(), 8);
  // The queue is drained, so the next attempt reports would_block again.
  EXPECT_EQ((*relay)->TryReceiveFrom(asio::buffer(buf), sender, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
}

TEST_F(OutboundTest, UdpOutboundWithoutStatsRelaysAndReportsReceiveErrors) {
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  UdpPeer peer(io);
  // Built straight from a socket with null in both trailing arguments; sending still works and
  // reports all 3 bytes.
  UdpOutbound relay(std::move(s), kClient, nullptr, nullptr);
  bool sent = false;
  relay.AsyncSendTo(asio::buffer("abc", 3), "127.0.0.1:" + std::to_string(peer.port()),
                    [&](const asio::error_code& ec, size_t n) {
                      EXPECT_EQ(n, 3u);
                      sent = true;
                    });
  RunUntil([&] { return sent; });

  std::array<char, 64> buf;
  std::optional<asio::error_code> err;
  std::string sender = "unset";
  relay.AsyncReceiveFrom(asio::buffer(buf),
                         [&](const asio::error_code& ec, size_t n, const std::string& from) {
                           err = ec;
                           sender = from;
                           EXPECT_EQ(n, 0u);
                         });
  // Closing with a receive pending makes it complete with an error, 0 bytes and an empty sender.
  relay.Close();
  RunUntil([&] { return err.has_value(); });
  EXPECT_TRUE(*err);
  EXPECT_EQ(sender, "");
}

}  // namespace
}  // namespace hysrv
