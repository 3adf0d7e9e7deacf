#pragma once

// Hysteria 2 server: QUIC with TLS 1.3 on one UDP socket, HTTP/3 for the
// authentication request and the masquerade, TCP relaying on bidirectional
// streams and UDP relaying on QUIC datagrams. The host supplies the policy
// (who may connect, where traffic goes, what a prober sees) through the
// hooks below; everything protocol-shaped happens here.
//
// Threading: one asio::io_context (the host's) runs every connection. All
// hooks, outbound handlers and callbacks run on the thread inside Serve();
// none of them may block. Only Close() may be called from other threads.

#include <array>
#include <asio/buffer.hpp>
#include <asio/error_code.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/tls_certificate.h"

namespace hy2 {

// Asked during every TLS handshake with the SNI name (empty when the client
// sent none), so a renewed certificate is used from the next handshake on.
using CertificateCallback = std::function<base::Result<std::shared_ptr<const base::TlsCertificate>>(
    const std::string& serverName)>;

struct AuthResult {
  bool ok = false;
  // Repeated in every later hook call of this connection.
  std::string id;
};

// Client addresses are "host:port", IPv6 in brackets ("[::1]:5555"),
// IPv4-mapped IPv6 addresses shown as plain IPv4 ("127.0.0.1:5555").
class Hooks {
 public:
  virtual ~Hooks() = default;

  // rxRate: the rate the client says it can receive, bytes per second (0 =
  // unknown).
  virtual AuthResult Authenticate(const std::string& clientAddr, const std::string& auth,
                                  uint64_t rxRate) = 0;
  // Right after a successful authentication; txRate is the rate chosen for
  // sending to this client (0 = none, congestion control decides).
  virtual void Connect(const std::string& clientAddr, const std::string& id, uint64_t txRate) = 0;
  // Exactly once per authenticated connection, after its serving ended.
  // `error` is absent for an orderly end (client closed with no error code).
  virtual void Disconnect(const std::string& clientAddr, const std::string& id,
                          const std::optional<base::Error>& error) = 0;

  virtual void TCPRequest(const std::string& clientAddr, const std::string& id,
                          const std::string& target) {}
  // When a TCP proxy stream ends; `error` is absent for an orderly end.
  virtual void TCPError(const std::string& clientAddr, const std::string& id,
                        const std::string& target, const std::optional<base::Error>& error) {}
  virtual void UDPRequest(const std::string& clientAddr, const std::string& id,
                          uint32_t sessionId) {}
  virtual void UDPError(const std::string& clientAddr, const std::string& id, uint32_t sessionId,
                        const std::optional<base::Error>& error) {}

  // Per relayed chunk (at most 32768 bytes) of a TCP stream and per relayed
  // UDP datagram; one of up/down is 0. False closes the client's connection.
  virtual bool LogTraffic(const std::string& id, uint64_t up, uint64_t down) = 0;
  virtual void LogOnlineState(const std::string& id, bool online) {}

  // Every datagram that reaches the socket, before it is even parsed, and
  // every completed TLS handshake: evidence that a peer got through to us
  // at all. Called for each packet, so they must be cheap.
  virtual void DatagramReceived(const asio::ip::udp::endpoint& from) {}
  virtual void HandshakeCompleted(const asio::ip::udp::endpoint& from) {}
};

// Completion of an outbound read or write: error, bytes transferred.
using IoHandler = std::function<void(const asio::error_code&, std::size_t)>;

// Where a read puts bytes: one or two pieces, filled in order. A relay
// reads into the end of one block and the next, so that one system call
// takes what two would otherwise. An asio buffer sequence.
class ReadBuffers {
 public:
  ReadBuffers(asio::mutable_buffer first) : pieces_{first, {}}, count_(1) {}
  ReadBuffers(asio::mutable_buffer first, asio::mutable_buffer second)
      : pieces_{first, second}, count_(2) {}
  const asio::mutable_buffer* begin() const { return pieces_.data(); }
  const asio::mutable_buffer* end() const { return pieces_.data() + count_; }

 private:
  std::array<asio::mutable_buffer, 2> pieces_;
  std::size_t count_;
};

// One outbound TCP connection, driven on the server's io_context. At most
// one read and one write are outstanding at a time. After Close() pending
// handlers still complete (with an error such as operation_aborted); the
// server keeps the object alive until they have.
class OutboundTcp {
 public:
  virtual ~OutboundTcp() = default;
  // Reads some bytes (at least one); end of stream is asio::error::eof.
  virtual void AsyncRead(ReadBuffers buffers, IoHandler handler) = 0;
  // Writes the whole buffer, or fails.
  virtual void AsyncWrite(asio::const_buffer buffer, IoHandler handler) = 0;
  // Half-close: no more writes, the target sees end of stream.
  virtual void ShutdownWrite() = 0;
  virtual void Close() = 0;
  // Bytes that have already arrived, without waiting: what AsyncRead would
  // report, or asio::error::would_block when nothing has (the default).
  // Only while no AsyncRead is under way. Taking them with the read that
  // woke the relay lets one flush carry them all.
  virtual std::size_t TryRead(ReadBuffers, asio::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
};

// One outbound UDP socket of a relay session, driven on the server's
// io_context. Same rules for pending handlers as OutboundTcp.
class OutboundUdp {
 public:
  using ReceiveHandler =
      std::function<void(const asio::error_code&, std::size_t, const std::string& senderAddr)>;

  virtual ~OutboundUdp() = default;
  // senderAddr in the same "host:port" form as client addresses.
  virtual void AsyncReceiveFrom(asio::mutable_buffer buffer, ReceiveHandler handler) = 0;
  // `target` is "host:port" as the client wrote it; resolved per datagram.
  virtual void AsyncSendTo(asio::const_buffer buffer, const std::string& target,
                           IoHandler handler) = 0;
  virtual void Close() = 0;

  // Where a datagram can go or come without waiting, these skip the copy
  // and the handler of the asynchronous calls; at tens of thousands of
  // datagrams per second those are most of a relay's cost. Both are only
  // shortcuts: the defaults always send the caller to the calls above.

  enum class Attempt {
    kSent,      // handed to the system
    kFailed,    // the system refused it
    kMustWait,  // nothing happened: use AsyncSendTo
  };
  // Sends now if nothing needs waiting for (a name lookup, room in the
  // socket buffer, earlier sends still under way).
  virtual Attempt TrySendTo(asio::const_buffer, const std::string& /*target*/) {
    return Attempt::kMustWait;
  }
  // A datagram that is already queued, or asio::error::would_block; only
  // while no AsyncReceiveFrom is under way.
  virtual std::size_t TryReceiveFrom(asio::mutable_buffer, std::string& /*senderAddr*/,
                                     asio::error_code& ec) {
    ec = asio::error::would_block;
    return 0;
  }
};

// The authenticated client a dial or relay session is for, so that the
// outbound can judge and record what that client asked for.
struct OutboundClient {
  std::string address;  // "host:port", as in the hooks
  std::string id;       // the connection's id, as in the hooks
};

class Outbound {
 public:
  using DialHandler = std::function<void(base::Result<std::unique_ptr<OutboundTcp>>)>;
  // Gives up a dial nobody waits for any more (its stream went away): its
  // attempts and lookups stop. The handler still runs once, with an error.
  using CancelDial = std::function<void()>;

  virtual ~Outbound() = default;
  // Dials "host:port". The handler runs exactly once, on the io_context,
  // never inside this call. A failure's message goes back to the client.
  // Returns how to cancel the dial (may be empty: it cannot be).
  virtual CancelDial DialTcp(const OutboundClient& client, const std::string& target,
                             DialHandler handler) = 0;
  // At the first datagram of a UDP session; `target` is that datagram's.
  virtual base::Result<std::unique_ptr<OutboundUdp>> OpenUdp(const OutboundClient& client,
                                                             const std::string& target) = 0;
};

struct HttpRequest {
  std::string method;
  // Path including the query string.
  std::string path;
  std::string authority;
  // Regular header fields, names lower-case as HTTP/3 sends them.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers every HTTP/3 request that is not an accepted authentication.
using MasqueradeHandler = std::function<HttpResponse(const HttpRequest&)>;

struct ServerConfig {
  // TLS: the callback wins when set; otherwise the first fixed certificate.
  CertificateCallback getCertificate;
  std::vector<std::shared_ptr<const base::TlsCertificate>> certificates;

  std::shared_ptr<Hooks> hooks;
  std::shared_ptr<Outbound> outbound;
  // Absent: a plain 404.
  MasqueradeHandler masquerade;

  // Transport settings the clients see.
  uint64_t streamReceiveWindow = 8 << 20;
  uint64_t connectionReceiveWindow = 20 << 20;
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(10);
  uint64_t maxIncomingStreams = 1024;
  // Largest DATAGRAM frame we accept; quic-go sends only what is advertised.
  uint64_t maxDatagramFrameSize = 1200;
  bool udpEnabled = true;
  std::chrono::milliseconds udpIdleTimeout = std::chrono::seconds(60);

  // Bytes a TCP stream may hold toward the client (read from the target but
  // not yet acknowledged by the client) before reading from the target
  // pauses.
  std::size_t tcpSendBufferLimit = 1 << 20;
  // The same over all TCP streams of one connection.
  std::size_t tcpConnectionSendBufferLimit = 16 << 20;

  // File holding the secret behind stateless resets; created (owner-only)
  // when missing. With a stable secret, clients of an earlier run learn at
  // their next packet that their connection is gone, instead of waiting
  // out their idle time-out. Empty, or a file that cannot be read or
  // written: a fresh secret for every server.
  std::string resetSecretPath;

  // Admission. A connection that has not authenticated this long after its
  // handshake is closed.
  std::chrono::milliseconds authTimeout = std::chrono::seconds(10);
  // Connections that have not authenticated yet (in handshake or after it):
  // at most this many in all and from one client IP address. New
  // connections beyond either are not started.
  std::size_t maxUnauthenticated = 4096;
  std::size_t maxUnauthenticatedPerAddress = 64;
  // With more connections than this in their handshake, a client must first
  // prove its address with a Retry round trip.
  std::size_t retryAboveHandshakes = 256;
};

// Binds a UDP socket for Serve. An empty host or "::" / "[::]" binds every
// local address, IPv6 and IPv4 alike. Errors are lower-case texts such as
// "bind: address already in use".
base::Result<asio::ip::udp::socket> BindUdp(asio::io_context& io, const std::string& host,
                                            uint16_t port);

// Keeps an ICMP port-unreachable from failing the next receive of a UDP
// socket, as Windows otherwise does (a relay target or a client that went
// away would end the whole socket's use). Nothing to do elsewhere.
void IgnorePortUnreachable(asio::ip::udp::socket& socket);

// "host:port" text of an endpoint, IPv6 in brackets, IPv4-mapped as IPv4.
std::string AddressText(const asio::ip::udp::endpoint& endpoint);

// What became of the UDP relay's datagrams since the server started, for
// benchmarks and diagnostics: when far fewer replies reach a client than it
// sent, these say at which step the rest were lost. Fragments count singly.
struct DatagramCounters {
  // Client to target.
  uint64_t fromClient = 0;  // DATAGRAM frames of authenticated clients
  uint64_t unparsed = 0;    // not a UDP message
  uint64_t messages = 0;    // whole messages after reassembly
  uint64_t targetBusy = 0;  // dropped: too many sends to the target under way
  uint64_t sends = 0;       // handed to a target socket
  uint64_t sendErrors = 0;  // of those, failed
  // Target to client.
  uint64_t replies = 0;         // read from target sockets
  uint64_t unfragmentable = 0;  // replies dropped: no fragment size fits
  uint64_t queueFull = 0;       // replies dropped: the client's queue was full
  uint64_t queued = 0;          // fragments queued for the client
  uint64_t tooLarge = 0;        // fragments dropped: the path or the peer's limit shrank
  uint64_t crowdedOut = 0;      // fragments dropped: no room beside what must go first
  uint64_t written = 0;         // fragments written into packets
  uint64_t deferred = 0;        // writes congestion control or pacing put off
};

// Lifetime: destroy the server only after Serve() has returned (or when it
// never ran), and destroy the io_context after the server. Once Close() has
// run, the io_context is stopped; do not run it again for this server.
class Server {
 public:
  // `io` must outlive the server; the server takes the bound socket. Error
  // texts carry no prefix; the host adds its own context.
  static base::Result<std::unique_ptr<Server>> Create(asio::io_context& io,
                                                      asio::ip::udp::socket socket,
                                                      ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Runs the io_context on the calling thread until Close(). Always returns
  // an error: "server closed" after Close, or what broke the socket.
  base::Status Serve();

  // From any thread, any number of times: closes the socket and every
  // connection (authenticated ones get Disconnect), and makes Serve return.
  void Close();

  // Live counts, from any thread (for tests and diagnostics).
  std::size_t ConnectionCount() const;
  // The largest UDP payload any connection's path has allowed so far (path
  // MTU discovery raises it above 1200 where the network carries more).
  std::size_t LargestPathPayload() const;

  // Read on the server's loop like SenderStates; zeros when it does not
  // answer.
  hy2::DatagramCounters DatagramCounters() const;

  // Each connection's sender as ngtcp2 sees it, for tests and diagnostics.
  // Read on the server's loop, so not from inside a hook or handler; empty
  // when the loop does not answer within 10 seconds.
  struct SenderState {
    // The rate the connection holds, bytes per second; 0 while congestion
    // control decides.
    uint64_t fixedRate = 0;
    // Bytes per second; 0 when the controller paces from its window.
    double pacingRate = 0;
    uint64_t congestionWindow = 0;
    std::chrono::nanoseconds smoothedRtt{0};
  };
  std::vector<SenderState> SenderStates() const;

  class Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hy2
