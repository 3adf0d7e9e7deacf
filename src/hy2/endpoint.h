#pragma once

// Internal to the hy2 library: the endpoint (Server::Impl). It owns the UDP
// socket and routes each datagram by connection ID; it decides on new
// connections (admission, Retry), answers version negotiation and packets
// for unknown connections (stateless reset), schedules the connections'
// flushes and holds what the socket refused.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <array>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hy2/admission.h"
#include "hy2/hy2.h"
#include "hy2/udp_socket.h"

namespace hy2 {

class Connection;

// Length of the connection IDs we issue; short-header packets carry no
// length, so routing relies on it.
constexpr std::size_t kScidLength = 16;

// Nanoseconds of the steady clock, ngtcp2's time base.
uint64_t NowNanos();

class Server::Impl {
 public:
  Impl(asio::io_context& io, asio::ip::udp::socket socket, ServerConfig config);
  ~Impl();

  base::Status Init();
  base::Status Serve();
  void RequestClose();

  // Loop thread only from here on.
  void AddRoute(const std::string& cid, const std::shared_ptr<Connection>& conn);
  void RemoveRoute(const std::string& cid, const Connection* conn);
  void Forget(const std::shared_ptr<Connection>& conn);
  void MarkDirty(Connection* conn);
  // Flush soon, from the loop (for completions outside packet reception).
  void ScheduleFlush(Connection* conn);
  // `from` is the local address the peer sends to (unspecified: any).
  void Send(const uint8_t* data, std::size_t len, const Endpoint& to, const Endpoint& from);
  // Equal-sized packets back to back (the last may be shorter), sent with
  // one system call where the kernel can split them.
  void SendBatch(const uint8_t* data, std::size_t len, std::size_t segment, const Endpoint& to,
                 const Endpoint& from);
  // The path maximum a connection reached (for Server::LargestPathPayload).
  void NotePathPayload(std::size_t size) {
    if (size > largestPathPayload_.load()) largestPathPayload_.store(size);
  }
  std::atomic<std::size_t> largestPathPayload_{0};
  // True while refused packets wait for the socket: connections hold off.
  bool sendsHeld() const { return held_.holding(); }

  asio::io_context& io() { return io_; }
  const ServerConfig& config() const { return config_; }
  gnutls_certificate_credentials_t credentials() const { return credentials_; }
  gnutls_priority_t priority() const { return priority_; }
  const std::array<uint8_t, 32>& resetSecret() const { return resetSecret_; }
  Admission& admission() { return *admission_; }
  std::vector<uint8_t>& txBuffer() { return txBuffer_; }

  std::atomic<std::size_t> connectionCount_{0};
  std::vector<Server::SenderState> SenderStates() const;
  // Written on the loop thread only; read there too (ReadOnLoop).
  hy2::DatagramCounters& datagramCounters() { return datagramCounters_; }
  const hy2::DatagramCounters& datagramCounters() const { return datagramCounters_; }

  // `read()` run on the loop thread, for other threads: the loop's state
  // is not theirs to touch. A default value when the loop does not answer
  // within 10 seconds.
  template <typename Read>
  auto ReadOnLoop(Read read) const -> decltype(read()) {
    using Value = decltype(read());
    auto promise = std::make_shared<std::promise<Value>>();
    auto future = promise->get_future();
    asio::post(io_, [read, promise] { promise->set_value(read()); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Value{};
    return future.get();
  }

 private:
  void Shutdown(std::optional<base::Error> error);
  void StartReceive();
  void ReceiveBatch();
  void HandleDatagram(const ReceivedDatagram& d);
  // A short-header packet for no connection of ours: tell its sender the
  // connection is gone (it may be from before a restart).
  void SendStatelessReset(const ReceivedDatagram& d, const uint8_t* dcid, std::size_t dcidlen);
  void SendRetry(const ngtcp2_pkt_hd& hd, const ReceivedDatagram& d);
  // The client's first Destination Connection ID, when the token is ours,
  // fresh and for this address.
  std::optional<ngtcp2_cid> VerifyRetryToken(const ngtcp2_pkt_hd& hd, const Endpoint& from);
  void FlushDirty();
  void PostFlush();
  void WaitWritable();

  asio::io_context& io_;
  UdpSocket udp_;
  HeldSends held_;
  bool waitingWritable_ = false;
  ServerConfig config_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;

  gnutls_certificate_credentials_t credentials_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::array<uint8_t, 32> resetSecret_{};
  std::array<uint8_t, 32> retrySecret_{};
  std::unique_ptr<Admission> admission_;
  static constexpr std::size_t kMaxResetsPerSecond = 200;
  static constexpr uint64_t kRetryTokenLifetime = 10'000'000'000;  // ns
  std::chrono::steady_clock::time_point resetWindowStart_;
  std::size_t resetsInWindow_ = 0;

  std::unordered_map<std::string, std::shared_ptr<Connection>> routes_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
  std::unordered_set<Connection*> dirty_;
  hy2::DatagramCounters datagramCounters_;
  bool flushPosted_ = false;
  std::vector<uint8_t> txBuffer_;

  std::atomic<bool> closeRequested_{false};
  bool shutDown_ = false;
  std::mutex mu_;
  bool serving_ = false;
  std::optional<base::Error> serveError_;
};

}  // namespace hy2
