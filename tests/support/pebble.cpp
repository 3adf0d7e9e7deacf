/*
 * Starts a throw-away ACME setup on loopback for tests: GnuTLS builds a root and leaf
 * certificates, pebble-challtestsrv serves DNS with a management API, and pebble is configured to
 * use both. Pebble's members are built in declaration order, so its ChallTestSrv is up (or has
 * recorded an error) and its TestCa exists before the constructor body issues pebble's HTTPS
 * certificate and spawns it. Each child logs to a file in the object's TempDir, is probed until it
 * answers, exits or two minutes pass, and is stopped by Kill on destruction.
 */
#include "support/pebble.h"
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"

namespace testsupport {
namespace {

// The readiness probes below end the wait as soon as the server answers or
// exits; this limit only ends a hang. Pebble makes its CA keys before it
// listens, which on a loaded machine has taken well over 20 seconds.
constexpr auto kStartLimit = std::chrono::minutes(2);

// GnuTLS reports failure as a negative code; each one becomes a std::runtime_error naming the
// step, with GnuTLS's message.
void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::string ExportPem(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  // GnuTLS allocates the PEM text; it is copied into the string and then released with
  // gnutls_free.
  Check(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out), "export certificate");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

std::string ExportKey(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  Check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &out), "export key");
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// An ECDSA key on P-256; the caller owns it and must release it with gnutls_x509_privkey_deinit.
gnutls_x509_privkey_t NewKey() {
  gnutls_x509_privkey_t key;
  Check(gnutls_x509_privkey_init(&key), "key init");
  Check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA,
                                     GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

void SetCommon(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn,
               std::chrono::system_clock::time_point notBefore,
               std::chrono::system_clock::time_point notAfter) {
  // Counts up across every certificate made in this process, so serials within one run differ.
  static unsigned serialCounter = 1;
  unsigned char serial[9];
  // Serial layout, 9 bytes: a leading 0x01 keeps the DER integer positive, bytes 1 to 4 hold the
  // counter in host byte order and bytes 5 to 8 are random.
  serial[0] = 0x01;
  unsigned s = serialCounter++;
  std::memcpy(serial + 1, &s, sizeof s);
  ::getentropy(serial + 5, 4);
  Check(gnutls_x509_crt_set_version(crt, 3), "version");
  Check(gnutls_x509_crt_set_serial(crt, serial, sizeof serial), "serial");
  Check(gnutls_x509_crt_set_activation_time(crt, std::chrono::system_clock::to_time_t(notBefore)),
        "activation");
  Check(gnutls_x509_crt_set_expiration_time(crt, std::chrono::system_clock::to_time_t(notAfter)),
        "expiration");
  Check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(), cn.size()),
        "cn");
  Check(gnutls_x509_crt_set_key(crt, key), "set key");
  unsigned char id[64];
  size_t idSize = sizeof id;
  // The subject key id is GnuTLS's hash of the public key; Issue later copies the root's value
  // into each leaf's authority key id.
  Check(gnutls_x509_crt_get_key_id(crt, 0, id, &idSize), "key id");
  Check(gnutls_x509_crt_set_subject_key_id(crt, id, idSize), "subject key id");
}

// Starts argv[0], found through PATH, with `env` ahead of the test's own environment and both
// output streams sent to logPath; returns the child's pid, or -1 when fork fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& logPath) {
  // Everything the child needs is prepared before fork: the test process
  // has threads, and the child may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Ours first: the first of two equal names wins.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(nullptr);
  // O_CLOEXEC closes this descriptor at exec while the dup2 copies on 1 and 2 stay open; if the
  // file cannot be opened the child keeps the test's own output streams.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = ::fork();
  if (pid != 0) {
    if (fd >= 0) ::close(fd);
    return pid;
  }
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  ::execvpe(args[0], args.data(), envp.data());
  ::_exit(127);
}

// SIGTERM first, then up to 100 non-blocking reaps 20 ms apart (about 2 seconds) before SIGKILL
// and a blocking wait; a pid of -1, set after an early exit was already reaped, does nothing.
void Kill(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Makes a self-signed root valid from an hour ago for 3650 days, marked as a CA with no path
// length limit and allowed to sign certificates and CRLs.
TestCa::TestCa(const std::string& organization) {
  auto key = NewKey();
  gnutls_x509_crt_t crt;
  Check(gnutls_x509_crt_init(&crt), "crt init");
  auto now = std::chrono::system_clock::now();
  SetCommon(crt, key, organization + " Root", now - std::chrono::hours(1),
            now + std::chrono::hours(24 * 3650));
  Check(gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_ORGANIZATION_NAME, 0,
                                      organization.data(), organization.size()),
        "o");
  Check(gnutls_x509_crt_set_basic_constraints(crt, 1, -1), "basic constraints");
  Check(gnutls_x509_crt_set_key_usage(
            crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN | GNUTLS_KEY_DIGITAL_SIGNATURE),
        "key usage");
  Check(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), "sign");
  certPem_ = ExportPem(crt);
  // The key and certificate stay alive in the object, held as void*, because Issue signs with
  // them; the destructor frees them.
  key_ = key;
  crt_ = crt;
}

TestCa::~TestCa() {
  if (crt_) gnutls_x509_crt_deinit(static_cast<gnutls_x509_crt_t>(crt_));
  if (key_) gnutls_x509_privkey_deinit(static_cast<gnutls_x509_privkey_t>(key_));
}

TestCertificate TestCa::Issue(const std::vector<std::string>& dnsNames,
                              const std::vector<std::string>& ips,
                              std::chrono::system_clock::time_point notBefore,
                              std::chrono::system_clock::time_point notAfter) const {
  auto key = NewKey();
  gnutls_x509_crt_t crt;
  Check(gnutls_x509_crt_init(&crt), "crt init");
  // The common name is the first DNS name, else the first IP, else "leaf"; for Issue({}, {"::1"},
  // ...) it is "::1".
  std::string cn = dnsNames.empty() ? (ips.empty() ? "leaf" : ips[0]) : dnsNames[0];
  SetCommon(crt, key, cn, notBefore, notAfter);
  Check(gnutls_x509_crt_set_basic_constraints(crt, 0, -1), "basic constraints");
  Check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
  Check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
  for (const auto& name : dnsNames) {
    Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(), name.size(),
                                               GNUTLS_FSAN_APPEND),
          "san dns");
  }
  for (const auto& ip : ips) {
    unsigned char raw[16];
    bool v6 = ip.find(':') != std::string::npos;
    // A ':' selects IPv6, giving 16 address bytes instead of 4; text that does not parse is
    // skipped without error, so the certificate simply lacks that address.
    if (inet_pton(v6 ? AF_INET6 : AF_INET, ip.c_str(), raw) != 1) continue;
    Check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, raw, v6 ? 16 : 4,
                                               GNUTLS_FSAN_APPEND),
          "san ip");
  }
  auto caCrt = static_cast<gnutls_x509_crt_t>(crt_);
  unsigned char id[64];
  size_t idSize = sizeof id;
  Check(gnutls_x509_crt_get_subject_key_id(caCrt, id, &idSize, nullptr), "ca key id");
  // Links the leaf to the root through the root's subject key id, which SetCommon set.
  Check(gnutls_x509_crt_set_authority_key_id(crt, id, idSize), "authority key id");
  Check(gnutls_x509_crt_sign2(crt, caCrt, static_cast<gnutls_x509_privkey_t>(key_),
                              GNUTLS_DIG_SHA256, 0),
        "sign");
  TestCertificate out{ExportPem(crt), ExportKey(key)};
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return out;
}

ChallTestSrv::ChallTestSrv() {
  // Both ports come from FreeLoopbackPort, whose TCP and UDP check matters here because the DNS
  // server takes both.
  dnsPort_ = FreeLoopbackPort();
  mgmtPort_ = FreeLoopbackPort();
  pid_ = Spawn({"pebble-challtestsrv", "-http01", "", "-https01", "", "-tlsalpn01", "", "-dns01",
                "127.0.0.1:" + std::to_string(dnsPort_), "-management",
                "127.0.0.1:" + std::to_string(mgmtPort_)},
               {}, dir_.File("challtestsrv.log"));
  // A successful request to the management port means the server is up; a child that has exited is
  // reaped here, so Kill in the destructor skips it.
  auto ctx = base::Context::Background().WithTimeout(kStartLimit);
  while (!ctx.Done()) {
    base::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(mgmtPort_) + "/";
    req.timeout = std::chrono::seconds(2);
    if (base::http::Do(ctx, req).ok()) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "pebble-challtestsrv exited early";
      return;
    }
    ctx.Sleep(std::chrono::milliseconds(30));
  }
  error_ = "pebble-challtestsrv did not come up";
}

ChallTestSrv::~ChallTestSrv() {
  Kill(pid_);
}

std::string ChallTestSrv::dnsServer() const {
  return "127.0.0.1:" + std::to_string(dnsPort_);
}

Pebble::Pebble() {
  // Without challtestsrv nothing else is started, and its error becomes this object's error.
  if (!dns_.ok()) {
    error_ = dns_.error();
    return;
  }
  acmePort_ = FreeLoopbackPort();
  mgmtPort_ = FreeLoopbackPort();
  int httpPort = FreeLoopbackPort(), tlsPort = FreeLoopbackPort();

  auto now = std::chrono::system_clock::now();
  TestCertificate tls = ca_.Issue({"localhost"}, {"127.0.0.1"}, now - std::chrono::hours(1),
                                  now + std::chrono::hours(24 * 30));
  caFile_ = dir_.File("test-ca.pem");
  (void)base::WriteFileOwnerOnly(caFile_, ca_.certPem());
  (void)base::WriteFileOwnerOnly(dir_.File("pebble-cert.pem"), tls.certPem);
  (void)base::WriteFileOwnerOnly(dir_.File("pebble-key.pem"), tls.keyPem);
  std::ostringstream config;
  config << R"({"pebble": {)"
         << R"("listenAddress": "127.0.0.1:)" << acmePort_ << R"(",)"
         << R"("managementListenAddress": "127.0.0.1:)" << mgmtPort_ << R"(",)"
         << R"("certificate": ")" << dir_.File("pebble-cert.pem") << R"(",)"
         << R"("privateKey": ")" << dir_.File("pebble-key.pem") << R"(",)"
         << R"("httpPort": )" << httpPort << R"(, "tlsPort": )" << tlsPort << ","
         << R"("ocspResponderURL": "", "externalAccountBindingRequired": false}})";
  (void)base::WriteFileOwnerOnly(dir_.File("pebble-config.json"), config.str());

  pebblePid_ =
      Spawn({"pebble", "-config", dir_.File("pebble-config.json"), "-dnsserver", dns_.dnsServer()},
            {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0"}, dir_.File("pebble.log"));
  // An early exit seen in WaitReady has already set a more specific error, which this keeps.
  if (!WaitReady() && error_.empty()) error_ = "pebble did not come up";
}

Pebble::~Pebble() {
  Kill(pebblePid_);
}

std::string Pebble::directoryUrl() const {
  return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
}

// Waits in two stages over HTTPS checked against caFile_: first for the ACME directory to answer
// 200, then for /roots/0 on the management port to return the issuing root. acmeUp stays true once
// reached, so later rounds only retry the root. False on the deadline or when pebble exits.
bool Pebble::WaitReady() {
  auto ctx = base::Context::Background().WithTimeout(kStartLimit);
  bool acmeUp = false;
  while (!ctx.Done() && rootPem_.empty()) {
    if (!acmeUp) {
      base::http::Request req;
      req.url = directoryUrl();
      req.caFile = caFile_;
      req.timeout = std::chrono::seconds(2);
      auto res = base::http::Do(ctx, req);
      acmeUp = res && res->status == 200;
    }
    if (acmeUp) {
      base::http::Request req;
      req.url = "https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0";
      req.caFile = caFile_;
      req.timeout = std::chrono::seconds(2);
      auto res = base::http::Do(ctx, req);
      if (res && res->status == 200) rootPem_ = res->body;
    }
    if (!rootPem_.empty()) break;
    int status = 0;
    if (::waitpid(pebblePid_, &status, WNOHANG) == pebblePid_) {
      pebblePid_ = -1;
      error_ = "pebble exited early (see its log in " + dir_.path() + ")";
      return false;
    }
    ctx.Sleep(std::chrono::milliseconds(30));
  }
  return !rootPem_.empty();
}

// Plain HTTP to a challtestsrv management path with a 5-second timeout and no overall deadline;
// true only on status 200.
static bool PostManagement(int port, const std::string& path, const std::string& body) {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  req.body = body;
  req.headers = {{"Content-Type", "application/json"}};
  req.timeout = std::chrono::seconds(5);
  auto res = base::http::Do(base::Context::Background(), req);
  return res && res->status == 200;
}

// Quotes s as a JSON string, escaping only quotes and backslashes: a"b becomes "a\"b".
static std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool ChallTestSrv::SetTxt(const std::string& host, const std::string& value) {
  return PostManagement(mgmtPort_, "/set-txt",
                        "{\"host\":" + JsonText(host) + ",\"value\":" + JsonText(value) + "}");
}

bool ChallTestSrv::ClearTxt(const std::string& host) {
  return PostManagement(mgmtPort_, "/clear-txt", "{\"host\":" + JsonText(host) + "}");
}

std::string Pebble::PebbleLog() const {
  auto text = base::ReadFile(dir_.File("pebble.log"));
  return text ? *text : "";
}

}  // namespace testsupport
