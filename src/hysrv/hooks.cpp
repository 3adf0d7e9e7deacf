/*
 * Supplies the library's hook behaviour: the password check that issues a session id, connection
 * and traffic records, and the masquerade answer. Counters in the shared LiveStats are relaxed
 * atomics, so they only count and order nothing else. clients_ and onEvent_ may be empty and are
 * then skipped.
 */
#include "hysrv/hooks.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>

#include "base/tls_certificate.h"

namespace hysrv {
namespace {

// Runs over the whole offered text whatever matches, so the time taken does
// not reveal how much of a guess was right.
bool SameBytes(const std::string& expected, const std::string& offered) {
  // A length mismatch alone fails the check: expected "abc" against offered "ab" leaves diff 1
  // though every compared byte matches.
  unsigned char diff = expected.size() == offered.size() ? 0 : 1;
  for (size_t i = 0; i < offered.size(); ++i) {
    unsigned char e = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    diff |= e ^ static_cast<unsigned char>(offered[i]);
  }
  return diff == 0;
}

}  // namespace

base::Result<std::string> NewSessionId() {
  std::array<unsigned char, 16> raw;
  // A negative code is a GnuTLS error; no id is made from unfilled bytes.
  int rc = gnutls_rnd(GNUTLS_RND_RANDOM, raw.data(), raw.size());
  if (rc < 0) return base::Error("session id: " + base::GnutlsErrorText(rc));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (size_t i = 0; i < raw.size(); ++i) {
    // High nibble first: byte 0x3f becomes "3f".
    id[2 * i] = kHex[raw[i] >> 4];
    id[2 * i + 1] = kHex[raw[i] & 0x0f];
  }
  return id;
}

hy2::AuthResult PasswordAuth::Authenticate(const std::string&, const std::string& auth,
                                           uint64_t) const {
  if (SameBytes(password_, auth)) {
    // Without a fresh id two sessions could share one history record, so a
    // failing random source refuses the client rather than guessing.
    auto id = NewSessionId();
    if (id.ok()) {
      stats_->totalAuthed.fetch_add(1, std::memory_order_relaxed);
      return {true, std::move(*id)};
    }
  }
  // Reached for a wrong password and for a failed id alike, so both count as failures.
  stats_->authFailed.fetch_add(1, std::memory_order_relaxed);
  return {false, ""};
}

void EventLogger::Connect(const std::string& addr, const std::string& id, uint64_t txRate) const {
  stats_->connected.fetch_add(1, std::memory_order_relaxed);
  stats_->totalConns.fetch_add(1, std::memory_order_relaxed);
  if (clients_) clients_->RecordConnect(id, addr);
  // txRate appears only in the log line.
  if (onEvent_) onEvent_("connect: " + addr + " id=" + id + " tx=" + std::to_string(txRate));
}

void EventLogger::Disconnect(const std::string& addr, const std::string& id,
                             const std::optional<base::Error>& error) const {
  // Pairs with Connect's increment, so the gauge stays right only if each Connect gets one
  // Disconnect.
  stats_->connected.fetch_sub(1, std::memory_order_relaxed);
  std::string errText = error ? error->message() : std::string();
  if (clients_) clients_->RecordDisconnect(id, errText);
  if (!onEvent_) return;
  if (error)
    onEvent_("disconnect: " + addr + " id=" + id + " err=" + errText);
  else
    onEvent_("disconnect: " + addr + " id=" + id);
}

bool TrafficLogger::LogTraffic(const std::string& id, uint64_t up, uint64_t down) const {
  if (clients_) clients_->RecordTraffic(id, up, down);
  // Always true, so traffic never ends a connection.
  return true;
}

hy2::MasqueradeHandler BuildMasqHandler(const std::string& masqURL) {
  if (masqURL.empty()) {
    return [](const hy2::HttpRequest&) {
      hy2::HttpResponse r;
      r.status = 404;
      r.headers = {{"content-type", "text/plain; charset=utf-8"},
                   {"x-content-type-options", "nosniff"}};
      r.body = "404 page not found\n";
      return r;
    };
  }
  return [masqURL](const hy2::HttpRequest& req) {
    // "/a/b?x=1" becomes masqURL + "/a/b"; a path without '?' is kept whole.
    std::string path = req.path.substr(0, req.path.find('?'));
    hy2::HttpResponse r;
    r.status = 302;
    r.headers = {{"location", masqURL + path}};
    return r;
  };
}

}  // namespace hysrv
