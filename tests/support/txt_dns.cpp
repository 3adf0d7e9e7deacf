/*
 * Runs a small DNS responder on a loopback UDP port for tests. The constructor binds to port 0,
 * reads back the port the system chose and starts a thread. That thread's Serve loop polls, reads
 * each datagram and sends back whatever Answer builds. Answer parses the question name, counts TXT
 * questions per lower-cased name and answers from txt_. SetTxt, ClearTxt, TxtQuestions and
 * WaitForTxtQuestions share txt_ and asked_ with that thread under mu_, and askedChanged_ wakes
 * waiters whenever a count grows.
 */
#include "support/txt_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace testsupport {
namespace {

// TXT record type number from the DNS standard; used both to recognise questions and to label the
// answer record.
constexpr int kTypeTxt = 16;

// The unsigned char cast keeps tolower defined for bytes above 127. Names from tests and from
// queries both pass through here, so "Example.COM." and "example.com." share one entry.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Appends the low 16 bits of v high byte first, the order every DNS header and record field uses.
void Put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v));
}

}  // namespace

TxtDns::TxtDns() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Any of the three calls failing leaves fd_ at -1 with no thread started, which ok() reports and
  // the destructor tolerates.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

TxtDns::~TxtDns() {
  // Serve rechecks stop_ at least every 50 ms poll timeout, so the join returns shortly after.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string TxtDns::addr() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void TxtDns::SetTxt(const std::string& fqdn, const std::string& value) {
  std::lock_guard lock(mu_);
  txt_[Lower(fqdn)] = value;
}

void TxtDns::ClearTxt(const std::string& fqdn) {
  std::lock_guard lock(mu_);
  txt_.erase(Lower(fqdn));
}

int TxtDns::TxtQuestions(const std::string& fqdn) const {
  std::lock_guard lock(mu_);
  auto it = asked_.find(Lower(fqdn));
  return it == asked_.end() ? 0 : it->second;
}

bool TxtDns::WaitForTxtQuestions(const std::string& fqdn, int seen,
                                 std::chrono::milliseconds limit) const {
  const std::string name = Lower(fqdn);
  std::unique_lock lock(mu_);
  return askedChanged_.wait_for(lock, limit, [&] {
    auto it = asked_.find(name);
    return it != asked_.end() && it->second > seen;
  });
}

void TxtDns::Serve() {
  unsigned char buf[1500];
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    std::vector<unsigned char> reply = Answer(buf, static_cast<size_t>(n));
    if (reply.empty()) continue;
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), len);
  }
}

std::vector<unsigned char> TxtDns::Answer(const unsigned char* query, size_t size) {
  // 12 bytes is the fixed DNS header; the question starts right after it.
  if (size < 12) return {};
  // The question: labels up to the root, then its type and class.
  size_t pos = 12;
  std::string name;
  while (pos < size && query[pos] != 0) {
    size_t label = query[pos];
    // A length byte above 63 or a label running past the datagram drops the query. Example: bytes
    // 7 "Example" 3 "COM" 0 build "Example.COM.", the final-dot form SetTxt uses.
    if (label > 63 || pos + 1 + label > size) return {};
    name.append(reinterpret_cast<const char*>(query + pos + 1), label);
    name += '.';
    pos += 1 + label;
  }
  // Five bytes must follow the labels: the root's zero byte, two of type and two of class. pos
  // still points at that zero byte, so the type is at pos+1 and pos+2.
  if (pos + 5 > size) return {};
  const size_t questionEnd = pos + 5;
  const unsigned type = (query[pos + 1] << 8) | query[pos + 2];
  name = Lower(name);

  std::string value;
  bool found = false;
  if (type == kTypeTxt) {
    std::lock_guard lock(mu_);
    // Counted before the lookup, so questions about names without a record count too.
    ++asked_[name];
    askedChanged_.notify_all();
    if (auto it = txt_.find(name); it != txt_.end()) {
      // A TXT character-string holds at most 255 bytes, as its length is one byte.
      value = it->second.substr(0, 255);
      found = true;
    }
  }

  std::vector<unsigned char> out(query, query + 2);    // the id
  // Only the RD bit is copied from the query; the response code stays 0, so an unknown name gets
  // an empty answer rather than an error.
  Put16(out, 0x8400 | (query[2] & 0x01) << 8 | 0x80);  // answer, authoritative, RD as asked, RA
  Put16(out, 1);
  Put16(out, found ? 1 : 0);
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), query + 12, query + questionEnd);
  if (found) {
    Put16(out, 0xC00C);  // the question's name
    Put16(out, kTypeTxt);
    Put16(out, 1);  // IN
    Put16(out, 0);  // TTL 60
    Put16(out, 60);
    // RDLENGTH counts the string's length byte plus its bytes, e.g. 11 for a 10-byte value.
    Put16(out, static_cast<unsigned>(value.size() + 1));
    out.push_back(static_cast<unsigned char>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

}  // namespace testsupport
