// The propagation check's DNS look-ups against a small authoritative
// responder on loopback that, unlike the ACME test DNS server, answers NS
// questions, so the walk to the zone's own name servers is exercised.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "acme/dns.h"

namespace {

using ::testing::ElementsAre;

enum : uint16_t { kA = 1, kNs = 2, kTxt = 16 };

std::string EncodeName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

std::string U16(uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}

// Answers A, NS and TXT questions from a fixed table over UDP; names it
// knows nothing about get NXDOMAIN, known names without the type NODATA.
class TinyDns {
 public:
  TinyDns() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TinyDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

  void Add(const std::string& name, uint16_t type, const std::string& rdata) {
    std::lock_guard lock(mu_);
    records_[{name, type}].push_back(rdata);
    names_[name] = true;
  }
  void AddName(const std::string& name) {
    std::lock_guard lock(mu_);
    names_[name] = true;
  }
  static std::string A(const char* ip) {
    in_addr a{};
    inet_pton(AF_INET, ip, &a);
    return std::string(reinterpret_cast<char*>(&a), 4);
  }
  static std::string Txt(const std::vector<std::string>& chunks) {
    std::string out;
    for (const auto& c : chunks) out += static_cast<char>(c.size()) + c;
    return out;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      std::string query(buf, n);
      // Question name from offset 12.
      std::string name;
      size_t pos = 12;
      while (pos < query.size() && query[pos] != 0) {
        size_t len = static_cast<unsigned char>(query[pos]);
        if (!name.empty()) name += '.';
        name += query.substr(pos + 1, len);
        pos += len + 1;
      }
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t qend = pos + 5;
      uint16_t qtype = static_cast<uint16_t>((static_cast<unsigned char>(query[pos + 1]) << 8) |
                                             static_cast<unsigned char>(query[pos + 2]));
      std::vector<std::string> answers;
      bool known;
      {
        std::lock_guard lock(mu_);
        known = names_.count(name) > 0;
        auto it = records_.find({name, qtype});
        if (it != records_.end()) answers = it->second;
      }
      std::string reply = query.substr(0, 2);
      reply += U16(known ? 0x8400 : 0x8403);  // answer, authoritative; NXDOMAIN when unknown
      reply += U16(1) + U16(static_cast<uint16_t>(answers.size())) + U16(0) + U16(0);
      reply += query.substr(12, qend - 12);
      for (const auto& rdata : answers) {
        reply += U16(0xc00c) + U16(qtype) + U16(1) + U16(0) + U16(60);
        reply += U16(static_cast<uint16_t>(rdata.size())) + rdata;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::pair<std::string, uint16_t>, std::vector<std::string>> records_;
  std::map<std::string, bool> names_;
};

class AcmeDnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dns_.AddName("x.example.com");
    dns_.AddName("_acme-challenge.x.example.com");
    dns_.Add("example.com", kNs, EncodeName("ns1.example.com"));
    dns_.Add("example.com", kNs, EncodeName("ns2.example.com"));
    dns_.Add("ns1.example.com", kA, TinyDns::A("127.0.0.1"));
    dns_.AddName("ns2.example.com");  // no address at all: left out
    opts_.resolvers = {dns_.server()};
    opts_.queryTimeout = std::chrono::milliseconds(500);
    opts_.nameServerPort = dns_.port();
  }
  TinyDns dns_;
  acme::DnsOptions opts_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(AcmeDnsTest, WalksUpToTheZoneThatHasNameServers) {
  auto servers = acme::AuthoritativeServers(ctx_, opts_, "_acme-challenge.x.example.com.");
  ASSERT_TRUE(servers.ok()) << servers.error().message();
  ASSERT_EQ(servers->size(), 1u);
  EXPECT_EQ((*servers)[0].name, "ns1.example.com");
  EXPECT_THAT((*servers)[0].addresses, ElementsAre(dns_.server()));

  // A name in no zone the resolvers know: nothing, and the caller falls
  // back to the resolvers.
  auto none = acme::AuthoritativeServers(ctx_, opts_, "_acme-challenge.x.example.net.");
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(AcmeDnsTest, TxtRecordsJoinTheirChunks) {
  std::string longValue(300, 'v');
  std::string name = "_acme-challenge.x.example.com";
  auto empty = acme::LookupTxt(ctx_, {dns_.server()}, opts_.queryTimeout, 1, name + ".");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  dns_.Add(name, kTxt, TinyDns::Txt({longValue.substr(0, 255), longValue.substr(255)}));
  dns_.Add(name, kTxt, TinyDns::Txt({"second"}));
  auto values = acme::LookupTxt(ctx_, {dns_.server()}, opts_.queryTimeout, 1, name + ".");
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_THAT(*values, ElementsAre(longValue, "second"));

  auto unknown = acme::LookupTxt(ctx_, {dns_.server()}, opts_.queryTimeout, 1, "nothing.test.");
  ASSERT_TRUE(unknown.ok());
  EXPECT_TRUE(unknown->empty());
}

TEST_F(AcmeDnsTest, SilentServerTimesOutAndCancellationIsPrompt) {
  // A bound socket that never answers.
  int mute = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(mute, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(mute, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  auto timedOut =
      acme::LookupTxt(ctx_, {server}, std::chrono::milliseconds(50), 1, "a.example.com.");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_THAT(timedOut.error().message(), ::testing::StartsWith("dns: TXT a.example.com."));

  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  auto stopped =
      acme::LookupTxt(cancelled, {server}, std::chrono::seconds(30), 3, "a.example.com.");
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().Is(base::ErrorKind::kCancelled));
  ::close(mute);
}

}  // namespace
