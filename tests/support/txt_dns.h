#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A DNS server on 127.0.0.1 (UDP, a free port) that answers TXT questions
// from its own table and every other question with no records, and counts
// the TXT questions it was asked. A program's DNS-01 propagation check
// pointed here sees only what the test publishes, and the count tells the
// test that the check has begun (so the record's create answer has arrived).
class TxtDns {
 public:
  TxtDns();
  ~TxtDns();
  TxtDns(const TxtDns&) = delete;
  TxtDns& operator=(const TxtDns&) = delete;

  bool ok() const { return fd_ >= 0; }
  std::string addr() const;  // "127.0.0.1:PORT"

  // `fqdn` with the final dot; names compare without regard to case.
  void SetTxt(const std::string& fqdn, const std::string& value);
  void ClearTxt(const std::string& fqdn);
  int TxtQuestions(const std::string& fqdn) const;
  // Blocks until `fqdn` has been asked about more than `seen` times; false
  // only if that never happens within `limit`, which is there to end a hang.
  bool WaitForTxtQuestions(const std::string& fqdn, int seen,
                           std::chrono::milliseconds limit = std::chrono::minutes(2)) const;

 private:
  void Serve();
  std::vector<unsigned char> Answer(const unsigned char* query, size_t size);

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable askedChanged_;
  std::map<std::string, std::string> txt_;
  std::map<std::string, int> asked_;
};

}  // namespace testsupport
