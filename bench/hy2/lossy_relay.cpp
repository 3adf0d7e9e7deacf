// A lossy, slow link for loopback benchmarks, in user space (no netem here):
// relays UDP between one client and one server, dropping each packet with a
// given probability and holding every other one for a fixed one-way delay,
// in both directions.
//
//   lossy_relay --to HOST:PORT [--listen HOST:PORT] [--loss P] [--delay-ms N] [--seed N]
//
// Prints "listening HOST:PORT" once ready; on SIGTERM or SIGINT prints what
// it forwarded and dropped per direction to standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopping = 0;
void OnSignal(int) {
  stopping = 1;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "lossy_relay: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in ParseAddress(const std::string& text) {
  auto colon = text.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (colon == std::string::npos ||
      inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    std::fprintf(stderr, "lossy_relay: not an IPv4 host:port: %s\n", text.c_str());
    std::exit(2);
  }
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}

int OpenSocket(const sockaddr_in& bindTo) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0) Die("socket");
  // Deep buffers: the relay's own drops would be loss nobody asked for.
  int size = 8 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0) Die("bind");
  return fd;
}

struct Packet {
  Clock::time_point due;
  std::vector<uint8_t> data;
};

// One direction: packets read from `in` leave through `out` to `to`.
struct Direction {
  const char* name;
  std::deque<Packet> queue;  // a constant delay keeps it in due order
  uint64_t forwarded = 0, dropped = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", to;
  double loss = 0;
  int delayMs = 0;
  unsigned seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen")
      listen = v;
    else if (k == "--to")
      to = v;
    else if (k == "--loss")
      loss = std::stod(v);
    else if (k == "--delay-ms")
      delayMs = std::stoi(v);
    else if (k == "--seed")
      seed = static_cast<unsigned>(std::stoul(v));
    else {
      std::fprintf(stderr, "lossy_relay: unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (to.empty() || loss < 0 || loss > 1 || delayMs < 0) {
    std::fprintf(stderr,
                 "usage: lossy_relay --to HOST:PORT [--listen HOST:PORT] [--loss P] "
                 "[--delay-ms N] [--seed N]\n");
    return 2;
  }
  const sockaddr_in server = ParseAddress(to);
  const int front = OpenSocket(ParseAddress(listen));  // the client talks to this
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int back = OpenSocket(any);  // and this talks to the server
  sockaddr_in bound{};
  socklen_t boundLen = sizeof(bound);
  getsockname(front, reinterpret_cast<sockaddr*>(&bound), &boundLen);
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &bound.sin_addr, host, sizeof(host));
  std::printf("listening %s:%u\n", host, ntohs(bound.sin_port));
  std::fflush(stdout);

  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution drop(loss);
  const auto delay = std::chrono::milliseconds(delayMs);
  Direction up, down;
  up.name = "client->server";
  down.name = "server->client";
  sockaddr_in client{};
  bool haveClient = false;
  std::vector<uint8_t> buf(65536);

  auto receive = [&](int fd, Direction& d, bool fromClient) {
    for (;;) {
      sockaddr_in from{};
      socklen_t fromLen = sizeof(from);
      ssize_t n =
          recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) return;
      if (fromClient) {
        client = from;
        haveClient = true;
      }
      if (drop(rng)) {
        ++d.dropped;
        continue;
      }
      d.queue.push_back({Clock::now() + delay, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
    }
  };
  auto send = [&](int fd, Direction& d, const sockaddr_in& dest, Clock::time_point now) {
    while (!d.queue.empty() && d.queue.front().due <= now) {
      const auto& p = d.queue.front().data;
      sendto(fd, p.data(), p.size(), 0, reinterpret_cast<const sockaddr*>(&dest), sizeof(dest));
      ++d.forwarded;
      d.queue.pop_front();
    }
  };

  while (!stopping) {
    auto now = Clock::now();
    int timeoutMs = 100;
    for (const Direction* d : {&up, &down}) {
      if (d->queue.empty()) continue;
      auto wait = std::chrono::duration_cast<std::chrono::microseconds>(d->queue.front().due - now);
      // poll counts in milliseconds; round up and let the send loop wait out
      // the rest, so packets leave no more than a millisecond late.
      int ms = wait.count() <= 0 ? 0 : static_cast<int>((wait.count() + 999) / 1000);
      timeoutMs = std::min(timeoutMs, ms);
    }
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) Die("poll");
    if (fds[0].revents & POLLIN) receive(front, up, true);
    if (fds[1].revents & POLLIN) receive(back, down, false);
    now = Clock::now();
    send(back, up, server, now);
    if (haveClient) send(front, down, client, now);
  }
  for (const Direction* d : {&up, &down}) {
    std::fprintf(stderr, "%s: forwarded %llu, dropped %llu\n", d->name,
                 static_cast<unsigned long long>(d->forwarded),
                 static_cast<unsigned long long>(d->dropped));
  }
  return 0;
}
