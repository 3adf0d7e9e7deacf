#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A socket bound elsewhere, for a test peer to take over.
struct BoundSocket {
  int fd = -1;
};

// Sends every datagram back to where it came from.
class UdpEcho {
 public:
  explicit UdpEcho(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ADD_FAILURE() << "udp echo: bind failed";
      return;
    }
    Start();
  }
  // Serves a socket that is already bound (one made in another network
  // namespace, say); takes it over.
  explicit UdpEcho(BoundSocket bound) {
    fd_ = bound.fd;
    if (fd_ < 0) {
      ADD_FAILURE() << "udp echo: no socket";
      return;
    }
    Start();
  }
  ~UdpEcho() {
    stopping_ = true;
    // Wakes the receive; the descriptor is closed only once the thread is
    // done with it, or a socket opened meanwhile could take its number.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int received() const { return received_; }

 private:
  void Start() {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      std::vector<char> buf(65536);
      while (!stopping_) {
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n =
            recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // The shutdown that stops us ends the receive with 0 bytes.
        if (stopping_) return;
        if (n < 0) continue;
        ++received_;
        sendto(fd_, buf.data(), n, 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace testsupport
