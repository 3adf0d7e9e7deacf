/*
 * Implements the dns-01 provider on dnspod::Records. Present finds the zone that holds the
 * challenge name, creates a TXT record in it and remembers its id. CleanUp removes the records it
 * remembers for that name and value or, when it has none, searches the zone for them. The
 * remembered list is shared between calls and guarded by mu_.
 */
#include "cert/dnspod_provider.h"

#include <algorithm>
#include <utility>

namespace cert {
namespace {

using base::Error;

constexpr size_t kMaxQuotedBody = 300;

// Every failure names the action, the way the certificate's log and state
// have always shown them.
constexpr dnspod::Wording kWording{
    [](const std::string& action, const Error& error) {
      return error.Wrap("dnspod " + action + ": ");
    },
    [](const std::string& action, const Error&, const std::string& body) {
      // Bodies are quoted only up to their first 300 characters, which keeps the message short.
      return "dnspod " + action + ": unreadable answer: " + body.substr(0, kMaxQuotedBody);
    },
    [](const std::string& action, const dnspod::Status& status) {
      return "dnspod " + action + ": " + status.message;
    },
};

}  // namespace

DnspodProvider::DnspodProvider(DnspodConfig config)
    : config_(std::move(config)),
      records_(
          dnspod::Client(config_.loginToken,
                         dnspod::Options{config_.apiBase, config_.httpTimeout, config_.caFile}),
          kWording) {}

base::Result<std::shared_ptr<DnspodProvider>> DnspodProvider::New(DnspodConfig config) {
  // Both checks run before any network use, so a bad configuration fails at construction.
  if (config.loginToken.empty()) return Error("dnspod: credentials missing");
  if (config.apiBase.empty()) return Error("dnspod: no API address");
  return std::shared_ptr<DnspodProvider>(new DnspodProvider(std::move(config)));
}

base::Status DnspodProvider::Present(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  auto zone = records_.LookupZone(ctx, fqdn);
  if (!zone) return zone.error();
  auto recordId =
      records_.CreateRecord(ctx, *zone,
                            dnspod::RecordSpec{dnspod::SubDomain(fqdn, *zone), "TXT", value,
                                               dnspod::kDefaultLine, config_.ttl});
  if (!recordId) return recordId.error();
  // An empty id leaves nothing to remember; CleanUp then finds the record by its name and value.
  if (!recordId->empty()) {
    std::lock_guard lock(mu_);
    published_.push_back({fqdn, value, *zone, *recordId});
  }
  return base::Ok();
}

base::Status DnspodProvider::CleanUp(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  std::vector<Published> known;
  {
    std::lock_guard lock(mu_);
    // stable_partition moves every entry for this name and value to the end, duplicates included.
    // They are taken out under the lock, and the removals run after it is released, so no API call
    // holds mu_.
    auto mine = std::stable_partition(published_.begin(), published_.end(), [&](const auto& p) {
      return !(p.fqdn == fqdn && p.value == value);
    });
    known.assign(mine, published_.end());
    published_.erase(mine, published_.end());
  }
  if (known.empty()) return RemoveByNameAndValue(ctx, fqdn, value);
  base::Status result;
  for (const auto& p : known) {
    // Every removal is tried, and the first failure is the one returned.
    if (auto st = records_.RemoveRecord(ctx, p.zone, p.recordId); !st && result) result = st;
  }
  return result;
}

base::Status DnspodProvider::RemoveByNameAndValue(const base::Context& ctx, const std::string& fqdn,
                                                  const std::string& value) {
  auto zone = records_.LookupZone(ctx, fqdn);
  // Without a zone that holds the name no record of it can exist.
  if (!zone && zone.error().Is(base::ErrorKind::kNotFound)) return base::Ok();
  if (!zone) return zone.error();
  auto found = records_.FindRecords(ctx, *zone, dnspod::SubDomain(fqdn, *zone), "TXT");
  if (!found) return found.error();
  for (const auto& rec : *found) {
    // Every TXT record under the name that holds this value is removed; the first failing removal
    // ends the loop.
    if (rec.value != value) continue;
    if (auto st = records_.RemoveRecord(ctx, *zone, rec.id); !st) return st;
  }
  return base::Ok();
}

}  // namespace cert
