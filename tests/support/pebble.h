#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testsupport {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;  // "EC PRIVATE KEY"
};

// A throw-away certificate authority made with GnuTLS: a P-256 root that
// signs leaf certificates for tests (TLS servers on loopback, cached
// certificates of a chosen age).
class TestCa {
 public:
  explicit TestCa(const std::string& organization = "Test Authority");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certPem() const { return certPem_; }

  // A leaf for the DNS names and IP addresses (text form), valid in
  // [notBefore, notAfter].
  TestCertificate Issue(const std::vector<std::string>& dnsNames,
                        const std::vector<std::string>& ips,
                        std::chrono::system_clock::time_point notBefore,
                        std::chrono::system_clock::time_point notAfter) const;

 private:
  void* key_ = nullptr;  // gnutls_x509_privkey_t
  void* crt_ = nullptr;  // gnutls_x509_crt_t
  std::string certPem_;
};

// pebble-challtestsrv: a DNS server on a free loopback port whose TXT
// records are set through its management API. Stopped on destruction.
class ChallTestSrv {
 public:
  ChallTestSrv();
  ~ChallTestSrv();
  ChallTestSrv(const ChallTestSrv&) = delete;
  ChallTestSrv& operator=(const ChallTestSrv&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string dnsServer() const;  // "127.0.0.1:PORT"
  // host is a fully qualified name with the final dot
  // ("_acme-challenge.x.example.com.").
  bool SetTxt(const std::string& host, const std::string& value);
  bool ClearTxt(const std::string& host);

 private:
  TempDir dir_;
  int dnsPort_ = 0, mgmtPort_ = 0;
  pid_t pid_ = -1;
  std::string error_;
};

// pebble (a test ACME server) and pebble-challtestsrv (its DNS server with
// a management API), started on free loopback ports and stopped on
// destruction. pebble validates dns-01 challenges by asking challtestsrv,
// so tests put TXT records there with SetTxt. Random nonce rejection stays
// on; authorizations are never reused, so every order needs a challenge.
class Pebble {
 public:
  Pebble();
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  // False when either program could not be started; error() says why.
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  std::string directoryUrl() const;  // "https://127.0.0.1:PORT/dir"
  // A PEM file trusting pebble's HTTPS certificate.
  const std::string& caFile() const { return caFile_; }
  // challtestsrv's DNS server, "127.0.0.1:PORT", which pebble asks.
  std::string dnsServer() const { return dns_.dnsServer(); }
  // The root that signs the certificates pebble issues (fetched at start).
  const std::string& issuingRootPem() const { return rootPem_; }

  bool SetTxt(const std::string& host, const std::string& value) {
    return dns_.SetTxt(host, value);
  }
  bool ClearTxt(const std::string& host) { return dns_.ClearTxt(host); }

  // What pebble printed so far (its request log).
  std::string PebbleLog() const;

 private:
  bool WaitReady();

  TempDir dir_;
  ChallTestSrv dns_;
  TestCa ca_;
  std::string caFile_;
  int acmePort_ = 0, mgmtPort_ = 0;
  pid_t pebblePid_ = -1;
  std::string rootPem_;
  std::string error_;
};

}  // namespace testsupport
