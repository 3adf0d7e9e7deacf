/*
 * Keeps the ACME account on disk: an EC key in account.key, and the email plus registration in
 * account.json, both in the storage directory. LoadOrCreateUser creates and saves the key on first
 * run and reads the registration back through DecodeRegistration. SaveUser writes it through
 * EncodeRegistration in the same body/uri layout, so the two must change together.
 */
#include "acme/crypto.h"
#include "base/files.h"
#include "cert/manager.h"

namespace cert {
namespace {

using base::Error;
using base::json::Json;
using base::json::OrderedJson;

// Fails on a non-object. Inside, fields are read through nested ObjectReaders whose status is
// returned. externalAccountBinding is kept as raw JSON without checking its shape.
base::Status DecodeRegistration(const Json& v, acme::Registration& reg) {
  if (!v.is_object())
    return Error("json: cannot unmarshal " + base::json::TypeName(v) + " into registration");
  base::json::ObjectReader r(v, "registration");
  r.Custom("body", "object", [&](const Json& body) -> base::Status {
    if (!body.is_object()) return r.TypeError("body", body, "object");
    base::json::ObjectReader b(body, "registration.body");
    b.Field("status", reg.status)
        .Field("contact", reg.contact)
        .Field("termsOfServiceAgreed", reg.termsOfServiceAgreed)
        .Field("orders", reg.orders)
        .Field("onlyReturnExisting", reg.onlyReturnExisting)
        .Custom("externalAccountBinding", "raw", [&](const Json& eab) -> base::Status {
          reg.externalAccountBinding = eab;
          return base::Ok();
        });
    return b.status();
  });
  r.Field("uri", reg.uri);
  return r.status();
}

OrderedJson EncodeRegistration(const acme::Registration& reg) {
  OrderedJson body = OrderedJson::object();
  // Empty strings and lists, false flags and a null binding are left out, so the body carries only
  // what is set.
  if (!reg.status.empty()) body["status"] = reg.status;
  if (!reg.contact.empty()) body["contact"] = reg.contact;
  if (reg.termsOfServiceAgreed) body["termsOfServiceAgreed"] = true;
  if (!reg.orders.empty()) body["orders"] = reg.orders;
  if (reg.onlyReturnExisting) body["onlyReturnExisting"] = true;
  if (!reg.externalAccountBinding.is_null()) {
    // The binding is held as Json but written into OrderedJson, so it crosses by text: it is
    // dumped and parsed again.
    body["externalAccountBinding"] = OrderedJson::parse(reg.externalAccountBinding.dump());
  }
  OrderedJson out;
  out["body"] = std::move(body);
  if (!reg.uri.empty()) out["uri"] = reg.uri;
  return out;
}

}  // namespace

std::string Manager::AccKeyPath() const {
  return base::JoinPath(cfg_.StorageDir, "account.key");
}
std::string Manager::UserPath() const {
  return base::JoinPath(cfg_.StorageDir, "account.json");
}

base::Result<AcmeUser> Manager::LoadOrCreateUser() {
  std::shared_ptr<const acme::EcKey> key;
  auto keyText = base::ReadFile(AccKeyPath());
  // Only a missing file leads to a new key. Any other read failure is returned rather than writing
  // a fresh key over a file that exists.
  if (!keyText && keyText.error().Is(base::ErrorKind::kNotFound)) {
    auto fresh = acme::EcKey::Generate();
    if (!fresh) return fresh.error();
    auto pem = (*fresh)->ToPem();
    if (!pem) return pem.error();
    // Through a temporary file: a torn write would leave a key that can
    // never be read again, and with it the account.
    if (auto st = base::WriteFileAtomic(AccKeyPath(), *pem); !st) return st.error();
    key = *fresh;
  } else if (!keyText) {
    return keyText.error();
  } else {
    auto der = acme::FirstPemBlock(*keyText);
    if (!der) return Error("invalid account key PEM");
    auto parsed = acme::EcKey::FromSec1Der(*der);
    if (!parsed) return parsed.error();
    key = *parsed;
  }

  AcmeUser user;
  user.Email = cfg_.Email;
  user.key = key;
  auto stored = base::ReadFile(UserPath());
  // Without account.json the user has no Registration, which makes the next issuance register an
  // account.
  if (!stored) return user;
  auto parsed = base::json::ParseObject(*stored, "cert.acmeUser");
  if (!parsed) return parsed.error().Wrap("parse account.json: ");
  base::json::ObjectReader r(*parsed, "acmeUser");
  r.Field("email", user.Email);
  r.Custom("registration", "object", [&](const Json& v) -> base::Status {
    acme::Registration reg;
    if (auto st = DecodeRegistration(v, reg); !st) return st;
    user.Registration = std::move(reg);
    return base::Ok();
  });
  // A damaged account.json is an error, not a fresh start, so a stored registration is not
  // silently dropped.
  if (auto st = r.status(); !st) return st.error().Wrap("parse account.json: ");
  user.key = key;
  return user;
}

base::Status Manager::SaveUser(const AcmeUser& user) {
  OrderedJson j;
  j["email"] = user.Email;
  j["registration"] = user.Registration ? EncodeRegistration(*user.Registration) : OrderedJson();
  // Replaced whole: a torn account.json would stop every later issuance.
  return base::WriteFileAtomic(UserPath(), base::json::DumpIndented(j));
}

}  // namespace cert
