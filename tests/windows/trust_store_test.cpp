// Outgoing HTTPS on Windows trusts what the Windows certificate store trusts.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <wincrypt.h>

#include <asio/ip/tcp.hpp>
#include <atomic>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "support/temp_dir.h"

namespace {

void Check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rc));
}

std::string Export(gnutls_x509_crt_t crt, gnutls_x509_crt_fmt_t format) {
  gnutls_datum_t out{};
  Check(gnutls_x509_crt_export2(crt, format, &out), "export");
  std::string text(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

// A certificate authority made for this test and a server certificate for
// 127.0.0.1 signed by it.
struct TestPki {
  gnutls_x509_privkey_t caKey = nullptr, serverKey = nullptr;
  gnutls_x509_crt_t ca = nullptr, server = nullptr;

  TestPki() {
    MakeKey(&caKey);
    MakeKey(&serverKey);
    MakeCertificate(&ca, caKey, 1, "CN=oradesk test authority");
    Check(gnutls_x509_crt_set_basic_constraints(ca, 1, -1), "constraints");
    Check(gnutls_x509_crt_set_key_usage(ca, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN),
          "usage");
    Check(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0), "sign ca");
    MakeCertificate(&server, serverKey, 2, "CN=127.0.0.1");
    unsigned char loopback[] = {127, 0, 0, 1};
    Check(gnutls_x509_crt_set_subject_alt_name(server, GNUTLS_SAN_IPADDRESS, loopback,
                                               sizeof loopback, GNUTLS_FSAN_SET),
          "san");
    Check(gnutls_x509_crt_set_key_purpose_oid(server, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    Check(gnutls_x509_crt_sign2(server, ca, caKey, GNUTLS_DIG_SHA256, 0), "sign server");
  }
  ~TestPki() {
    gnutls_x509_crt_deinit(server);
    gnutls_x509_crt_deinit(ca);
    gnutls_x509_privkey_deinit(serverKey);
    gnutls_x509_privkey_deinit(caKey);
  }

  static void MakeKey(gnutls_x509_privkey_t* key) {
    Check(gnutls_x509_privkey_init(key), "key");
    Check(gnutls_x509_privkey_generate(*key, GNUTLS_PK_ECDSA,
                                       GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
          "generate");
  }
  static void MakeCertificate(gnutls_x509_crt_t* crt, gnutls_x509_privkey_t key,
                              unsigned char serial, const char* dn) {
    Check(gnutls_x509_crt_init(crt), "crt");
    Check(gnutls_x509_crt_set_version(*crt, 3), "version");
    Check(gnutls_x509_crt_set_serial(*crt, &serial, 1), "serial");
    std::time_t now = std::time(nullptr);
    Check(gnutls_x509_crt_set_activation_time(*crt, now - 3600), "activation");
    Check(gnutls_x509_crt_set_expiration_time(*crt, now + 3600), "expiration");
    Check(gnutls_x509_crt_set_dn(*crt, dn, nullptr), "dn");
    Check(gnutls_x509_crt_set_key(*crt, key), "set key");
  }
};

// Answers TLS connections on 127.0.0.1 one after the other with a fixed
// "ok" until it goes away; a client that refuses the certificate ends its one.
class TlsServer {
 public:
  explicit TlsServer(const TestPki& pki)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Check(gnutls_certificate_allocate_credentials(&credentials_), "credentials");
    gnutls_x509_crt_t chain[] = {pki.server};
    Check(gnutls_certificate_set_x509_key(credentials_, chain, 1, pki.serverKey), "server key");
    thread_ = std::thread([this] {
      while (!stopping_) ServeOne();
    });
  }
  // However many requests the test made before it ended, one plain
  // connection wakes the accept that is waiting.
  ~TlsServer() {
    stopping_ = true;
    asio::ip::tcp::socket wake(io_);
    asio::error_code ec;
    wake.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    gnutls_certificate_free_credentials(credentials_);
  }

  std::string Url() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  void ServeOne() {
    asio::ip::tcp::socket socket(io_);
    asio::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec || stopping_) return;
    gnutls_session_t session = nullptr;
    gnutls_init(&session, GNUTLS_SERVER);
    gnutls_set_default_priority(session);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_transport_set_int(session, static_cast<int>(socket.native_handle()));
    int rc;
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc >= 0) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = gnutls_record_recv(session, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      gnutls_record_send(session, answer.data(), answer.size());
      gnutls_bye(session, GNUTLS_SHUT_WR);
    }
    gnutls_deinit(session);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  gnutls_certificate_credentials_t credentials_ = nullptr;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The authority in the user's trusted roots for the test's duration: the
// store GnuTLS reads (on real Windows it includes the machine's roots, and
// adding to it asks the user in a dialog; wine does not ask).
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& der) {
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(
        store_, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
        static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added_);
    // Other handles to the store (GnuTLS opens its own) see a change only
    // once it is written to the registry.
    if (added_ != nullptr && !CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
      CertDeleteCertificateFromStore(added_);
      added_ = nullptr;
    }
  }
  ~TrustedRoot() {
    if (added_ != nullptr) {
      CertDeleteCertificateFromStore(added_);
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  bool ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

base::Result<base::http::Response> Get(const std::string& url, const std::string& caFile = "") {
  base::http::Request request;
  request.url = url;
  request.timeout = std::chrono::seconds(30);
  request.caFile = caFile;
  return base::http::Do(base::Context::Background(), request);
}

TEST(WindowsTrustStore, UnknownAuthorityIsRefusedAndOneTheSystemTrustsIsAccepted) {
  TestPki pki;
  TlsServer server(pki);

  auto refused = Get(server.Url());
  EXPECT_FALSE(refused.ok()) << "a server signed by an unknown authority was accepted";

  {
    TrustedRoot root(Export(pki.ca, GNUTLS_X509_FMT_DER));
    ASSERT_TRUE(root.ok()) << "cannot add the test authority to the user's root store";
    auto accepted = Get(server.Url());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_EQ(accepted->status, 200);
    EXPECT_EQ(accepted->body, "ok");
  }

  // The tests' extra-authority file still works without the store.
  testsupport::TempDir dir;
  std::string caFile = dir.File("ca.pem");
  ASSERT_TRUE(base::WriteFileAtomic(caFile, Export(pki.ca, GNUTLS_X509_FMT_PEM)).ok());
  auto viaFile = Get(server.Url(), caFile);
  ASSERT_TRUE(viaFile.ok()) << viaFile.error().message();
  EXPECT_EQ(viaFile->body, "ok");
}

}  // namespace
