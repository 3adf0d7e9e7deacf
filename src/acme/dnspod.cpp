/*
 * Publishes and removes dns-01 TXT records through the DNSPod API. Present finds the account's
 * zone that holds the name, creates the record there and keeps the returned record id in
 * published_, which mu_ guards. CleanUp removes records by those ids. When none was kept, it lists
 * the name's TXT records and removes the ones with the same value. Each API call goes through Call
 * and Decoded, so errors name the action and any quoted text passes through the client's
 * redaction.
 */
#include "acme/dnspod.h"

#include <algorithm>
#include <cctype>

namespace acme {
namespace {

using base::Error;

// Sent as record_line on every record that Present creates.
constexpr const char* kDefaultLine = "默认";
constexpr size_t kMaxQuotedBody = 300;

std::string Lower(std::string s) {
  // The cast to unsigned char keeps negative char values away from std::tolower, which does not
  // accept them.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The record's name inside the zone that holds `fqdn`; "@" for the apex.
std::string RecordName(const std::string& fqdn, const std::string& zone) {
  // Expects `zone` to be lower-case, without a trailing dot, and to hold the name, as FindZone's
  // result is. For example, "_acme-challenge.Example.com." in "example.com" is 27 characters long;
  // removing 11 and the dot leaves the first 15, "_acme-challenge".
  std::string name = Lower(TrimDot(fqdn));
  return name.size() == zone.size() ? "@" : name.substr(0, name.size() - zone.size() - 1);
}

// Matches only at a label boundary: "a.example.com" is in "example.com", but "badexample.com" is
// not, because the character before the suffix must be a dot.
bool InZone(const std::string& name, const std::string& zone) {
  return name == zone || (name.size() > zone.size() &&
                          name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                          name[name.size() - zone.size() - 1] == '.');
}

}  // namespace

// api_ is built from config_ after the move. This works because config_ is declared before api_
// and so is initialized first.
DnspodProvider::DnspodProvider(DnspodConfig config)
    : config_(std::move(config)),
      api_(config_.loginToken,
           dnspod::Options{config_.apiBase, config_.httpTimeout, config_.caFile}) {}

base::Result<std::shared_ptr<DnspodProvider>> DnspodProvider::New(DnspodConfig config) {
  if (config.loginToken.empty()) return Error("dnspod: credentials missing");
  if (config.apiBase.empty()) return Error("dnspod: no API address");
  // The constructor is private, so the object is made with new; std::make_shared could not reach
  // the constructor.
  return std::shared_ptr<DnspodProvider>(new DnspodProvider(std::move(config)));
}

base::Result<std::string> DnspodProvider::Call(const base::Context& ctx, const std::string& action,
                                               dnspod::Form form) {
  auto body = api_.Post(ctx, action, std::move(form));
  // Wrap keeps the kind, so a kCancelled or kTimeout error from the client still reaches the
  // caller.
  if (!body) return body.error().Wrap("dnspod " + action + ": ");
  return body;
}

template <typename Answer>
base::Result<Answer> DnspodProvider::Decoded(const std::string& action, const std::string& body,
                                             base::Result<Answer> (*decode)(std::string_view)) {
  auto answer = decode(body);
  if (!answer) {
    // The body is redacted and then cut to kMaxQuotedBody characters. The decoder's own error is
    // dropped.
    return Error("dnspod " + action +
                 ": unreadable answer: " + api_.Redact(body).substr(0, kMaxQuotedBody));
  }
  return answer;
}

Error DnspodProvider::Refused(const std::string& action, const dnspod::Status& status) const {
  return Error(api_.Redact("dnspod " + action + ": " + status.Message));
}

base::Result<DnspodProvider::Zone> DnspodProvider::FindZone(const base::Context& ctx,
                                                            const std::string& fqdn) {
  const std::string action = "Domain.List";
  auto body = Call(ctx, action, {});
  if (!body) return body.error();
  auto answer = Decoded(action, *body, &dnspod::DecodeDomainList);
  if (!answer) return answer.error();
  // Any status code other than "1" is reported as the server's refusal, with its message.
  if (answer->status.Code != "1") return Refused(action, answer->status);
  std::string name = Lower(TrimDot(fqdn));
  Zone best;
  for (const auto& d : answer->domains) {
    std::string zone = Lower(TrimDot(d.name));
    // Zones no longer than the best so far are skipped, so the longest holding zone wins. With
    // "example.com" and "sub.example.com" both in the account, "x.sub.example.com" gets the
    // second.
    if (zone.empty() || zone.size() <= best.name.size()) continue;
    if (InZone(name, zone)) best = Zone{d.id, zone};
  }
  // The kNotFound kind lets RemoveByNameAndValue treat a missing zone as nothing to remove.
  if (best.name.empty()) {
    return Error("dnspod: no domain of the account holds " + TrimDot(fqdn),
                 base::ErrorKind::kNotFound);
  }
  return best;
}

base::Status DnspodProvider::Present(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  auto zone = FindZone(ctx, fqdn);
  if (!zone) return zone.error();
  const std::string action = "Record.Create";
  auto body = Call(ctx, action,
                   {{"domain_id", zone->id},
                    {"sub_domain", RecordName(fqdn, zone->name)},
                    {"record_type", "TXT"},
                    {"record_line", kDefaultLine},
                    {"value", value},
                    {"ttl", std::to_string(config_.ttl)}});
  if (!body) return body.error();
  auto answer = Decoded(action, *body, &dnspod::DecodeChange);
  if (!answer) return answer.error();
  if (answer->status.Code != "1") return Refused(action, answer->status);
  // Only records whose creation answer carried an id are kept here; the others are left to
  // CleanUp's search by name and value.
  if (!answer->recordId.empty()) {
    std::lock_guard lock(mu_);
    published_.push_back({fqdn, value, zone->id, answer->recordId});
  }
  return base::Ok();
}

base::Status DnspodProvider::CleanUp(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  std::vector<Published> known;
  {
    std::lock_guard lock(mu_);
    // stable_partition moves every entry with this name and value to the end, so all copies from
    // repeated Present calls are taken out together.
    auto mine = std::stable_partition(published_.begin(), published_.end(), [&](const auto& p) {
      return !(p.fqdn == fqdn && p.value == value);
    });
    known.assign(mine, published_.end());
    published_.erase(mine, published_.end());
  }
  if (known.empty()) return RemoveByNameAndValue(ctx, fqdn, value);
  base::Status result;
  for (const auto& p : known) {
    // Every known record is tried even after a failure, and the first error is the one returned.
    if (auto st = RemoveRecord(ctx, p.zoneId, p.recordId); !st && result) result = st;
  }
  return result;
}

base::Status DnspodProvider::RemoveRecord(const base::Context& ctx, const std::string& zoneId,
                                          const std::string& recordId) {
  const std::string action = "Record.Remove";
  auto body = Call(ctx, action, {{"domain_id", zoneId}, {"record_id", recordId}});
  if (!body) return body.error();
  auto status = Decoded(action, *body, &dnspod::DecodeStatus);
  if (!status) return status.error();
  if (status->Code != "1") return Refused(action, *status);
  return base::Ok();
}

base::Status DnspodProvider::RemoveByNameAndValue(const base::Context& ctx, const std::string& fqdn,
                                                  const std::string& value) {
  auto zone = FindZone(ctx, fqdn);
  // Without a zone that holds the name no record of it can exist.
  if (!zone && zone.error().Is(base::ErrorKind::kNotFound)) return base::Ok();
  if (!zone) return zone.error();
  std::string sub = RecordName(fqdn, zone->name);
  const std::string action = "Record.List";
  auto body =
      Call(ctx, action, {{"domain_id", zone->id}, {"sub_domain", sub}, {"record_type", "TXT"}});
  if (!body) return body.error();
  auto list = Decoded(action, *body, &dnspod::DecodeList);
  if (!list) return list.error();
  // "10": the name holds no records at all.
  if (list->status.Code == "10") return base::Ok();
  if (list->status.Code != "1") return Refused(action, list->status);
  for (const auto& rec : list->records) {
    // Records are filtered again by lower-cased name, type and value, so only TXT records holding
    // exactly this value are removed. The first failed removal ends the loop.
    if (Lower(rec.Name) != sub || rec.Type != "TXT" || rec.Value != value) continue;
    if (auto st = RemoveRecord(ctx, zone->id, rec.ID); !st) return st;
  }
  return base::Ok();
}

}  // namespace acme
