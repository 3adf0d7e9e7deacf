/*
 * Wraps GnuTLS so the ACME code can base64url-encode, hash, sign and build certificate requests
 * without touching GnuTLS types. Datum lends a string's bytes to GnuTLS without copying, and Take
 * copies a GnuTLS-allocated result into a std::string and frees it. An EcKey holds the parsed x509
 * key and an abstract key over it; Init links them, checks the curve and builds the JWK once, so
 * Thumbprint only hashes that string. Signatures and coordinates pass through FixedWidth to get
 * the fixed 32-byte form JOSE uses.
 */
#include "acme/crypto.h"

#include <gnutls/crypto.h>

#include "base/tls_certificate.h"

namespace acme {
namespace {

using base::Error;
using base::GnutlsErrorText;

gnutls_datum_t Datum(std::string_view text) {
  // GnuTLS takes a non-const pointer, but every use here passes the datum only as input, so the
  // bytes are never written.
  return gnutls_datum_t{reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                        static_cast<unsigned>(text.size())};
}

// Takes ownership of a GnuTLS-allocated datum.
std::string Take(gnutls_datum_t& d) {
  // Copies before freeing, so the returned string owns its bytes and the datum is left empty,
  // never pointing at freed memory.
  std::string out(reinterpret_cast<const char*>(d.data), d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  d.size = 0;
  return out;
}

// JOSE wants fixed-width big-endian integers; GnuTLS trims or pads them.
std::string FixedWidth(const gnutls_datum_t& d, size_t width) {
  // Drops leading zero bytes only while the value is longer than `width`, then left-pads with
  // zeros. With width 32, a 33-byte value starting with 0x00 becomes 32 bytes, and a 31-byte value
  // gains one leading 0x00.
  std::string v(reinterpret_cast<const char*>(d.data), d.size);
  size_t start = 0;
  while (v.size() - start > width && v[start] == '\0') ++start;
  v.erase(0, start);
  if (v.size() < width) v.insert(0, width - v.size(), '\0');
  return v;
}

}  // namespace

std::string Base64Url(std::string_view bytes) {
  gnutls_datum_t in = Datum(bytes);
  gnutls_datum_t out{};
  // An empty input yields an empty string before GnuTLS is called.
  if (bytes.empty()) return "";
  if (gnutls_base64_encode2(&in, &out) < 0) return "";
  std::string text = Take(out);
  // Turns standard base64 into the URL alphabet, then strips the padding and any line breaks.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!text.empty() && (text.back() == '=' || text.back() == '\n')) text.pop_back();
  return text;
}

std::string Sha256(std::string_view bytes) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

base::Result<std::string> FirstPemBlock(std::string_view text) {
  size_t begin = text.find("-----BEGIN ");
  if (begin == std::string_view::npos) return Error("no PEM block");
  size_t end = text.find("-----END ", begin);
  if (end == std::string_view::npos) return Error("no PEM block");
  // The 9 skips past "-----END ", so this finds the dashes that close the END line; the `close +
  // 5` below keeps them in the block handed to GnuTLS.
  size_t close = text.find("-----", end + 9);
  if (close == std::string_view::npos) return Error("no PEM block");
  gnutls_datum_t in = Datum(text.substr(begin, close + 5 - begin));
  gnutls_datum_t out{};
  // The null header lets any block type decode, which is why callers must check what the DER
  // holds.
  int rc = gnutls_pem_base64_decode2(nullptr, &in, &out);
  if (rc < 0) return Error("no PEM block");
  return Take(out);
}

base::Result<std::shared_ptr<const EcKey>> EcKey::Generate() {
  std::shared_ptr<EcKey> key(new EcKey());
  int rc = gnutls_x509_privkey_init(&key->x509_);
  if (rc >= 0) {
    rc = gnutls_x509_privkey_generate(key->x509_, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  }
  if (rc < 0) return Error("generate ecdsa key: " + GnutlsErrorText(rc));
  if (auto st = key->Init(); !st) return st.error();
  return std::shared_ptr<const EcKey>(std::move(key));
}

base::Result<std::shared_ptr<const EcKey>> EcKey::FromSec1Der(std::string_view der) {
  std::shared_ptr<EcKey> key(new EcKey());
  if (int rc = gnutls_x509_privkey_init(&key->x509_); rc < 0) {
    return Error("x509: " + GnutlsErrorText(rc));
  }
  gnutls_datum_t in = Datum(der);
  int rc = gnutls_x509_privkey_import(key->x509_, &in, GNUTLS_X509_FMT_DER);
  // Only checks the algorithm here; Init rejects curves other than P-256.
  if (rc < 0 || gnutls_x509_privkey_get_pk_algorithm(key->x509_) != GNUTLS_PK_ECDSA) {
    return Error("x509: failed to parse EC private key");
  }
  if (auto st = key->Init(); !st) return st.error();
  return std::shared_ptr<const EcKey>(std::move(key));
}

base::Result<std::shared_ptr<const EcKey>> EcKey::FromPem(std::string_view pem) {
  auto der = FirstPemBlock(pem);
  if (!der) return der.error();
  return FromSec1Der(*der);
}

base::Status EcKey::Init() {
  int rc = gnutls_privkey_init(&key_);
  // Flag 0 leaves the x509 key owned by this object, which is why the destructor frees both.
  if (rc >= 0) rc = gnutls_privkey_import_x509(key_, x509_, 0);
  if (rc < 0) return Error("x509: " + GnutlsErrorText(rc));
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{};
  // NO_LZ asks for coordinates without a leading zero byte; FixedWidth then pads each to exactly
  // 32 bytes.
  rc = gnutls_privkey_export_ecc_raw2(key_, &curve, &x, &y, nullptr, GNUTLS_EXPORT_FLAG_NO_LZ);
  if (rc < 0) return Error("x509: " + GnutlsErrorText(rc));
  std::string xs = FixedWidth(x, 32), ys = FixedWidth(y, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return Error("x509: EC key is not on curve P-256");
  // Thumbprint hashes this exact text, so it must keep this member order and contain no
  // whitespace, or the key authorization would not match what the authority computes.
  jwk_ =
      R"({"crv":"P-256","kty":"EC","x":")" + Base64Url(xs) + R"(","y":")" + Base64Url(ys) + R"("})";
  return base::Ok();
}

EcKey::~EcKey() {
  // The abstract key refers to the x509 one without owning it.
  if (key_ != nullptr) gnutls_privkey_deinit(key_);
  // The abstract key is released first because it refers to the x509 key.
  if (x509_ != nullptr) gnutls_x509_privkey_deinit(x509_);
}

base::Result<std::string> EcKey::ToPem() const {
  gnutls_datum_t out{};
  int rc = gnutls_x509_privkey_export2(x509_, GNUTLS_X509_FMT_PEM, &out);
  if (rc < 0) return Error("x509: " + GnutlsErrorText(rc));
  return Take(out);
}

std::string EcKey::Thumbprint() const {
  return Base64Url(Sha256(jwk_));
}

base::Result<std::string> EcKey::SignEs256(std::string_view data) const {
  gnutls_datum_t in = Datum(data);
  gnutls_datum_t sig{};
  int rc = gnutls_privkey_sign_data(key_, GNUTLS_DIG_SHA256, 0, &in, &sig);
  if (rc < 0) return Error("sign: " + GnutlsErrorText(rc));
  gnutls_datum_t r{}, s{};
  // GnuTLS signs in DER; splitting it into r and s and fixing each at 32 bytes gives the 64-byte
  // JWS form.
  rc = gnutls_decode_rs_value(&sig, &r, &s);
  gnutls_free(sig.data);
  if (rc < 0) return Error("sign: " + GnutlsErrorText(rc));
  std::string out = FixedWidth(r, 32) + FixedWidth(s, 32);
  gnutls_free(r.data);
  gnutls_free(s.data);
  return out;
}

base::Result<std::string> EcKey::CertificateRequest(const std::string& dnsName) const {
  gnutls_x509_crq_t crq;
  int rc = gnutls_x509_crq_init(&crq);
  if (rc < 0) return Error("csr: " + GnutlsErrorText(rc));
  // The guard frees the request on every return, including the early error paths below.
  std::unique_ptr<std::remove_pointer_t<gnutls_x509_crq_t>, void (*)(gnutls_x509_crq_t)> guard(
      crq, gnutls_x509_crq_deinit);
  // The chain stops at the first failing step, so `rc` holds that step's error for the message at
  // the end.
  if ((rc = gnutls_x509_crq_set_version(crq, 1)) >= 0 &&
      (rc = gnutls_x509_crq_set_dn_by_oid(crq, GNUTLS_OID_X520_COMMON_NAME, 0, dnsName.data(),
                                          dnsName.size())) >= 0 &&
      (rc = gnutls_x509_crq_set_subject_alt_name(crq, GNUTLS_SAN_DNSNAME, dnsName.data(),
                                                 dnsName.size(), GNUTLS_FSAN_SET)) >= 0 &&
      (rc = gnutls_x509_crq_set_key(crq, x509_)) >= 0 &&
      (rc = gnutls_x509_crq_privkey_sign(crq, key_, GNUTLS_DIG_SHA256, 0)) >= 0) {
    gnutls_datum_t out{};
    if ((rc = gnutls_x509_crq_export2(crq, GNUTLS_X509_FMT_DER, &out)) >= 0) return Take(out);
  }
  return Error("csr: " + GnutlsErrorText(rc));
}

}  // namespace acme
