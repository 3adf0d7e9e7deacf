/*
 * Record operations built on Client: each public method makes a form, and Call posts it, decodes
 * the answer with the matching Decode* function, and accepts only status "1" or the one extra code
 * the caller allows. Each failure is worded by the caller's Wording hooks and redacted on the way
 * out. LookupZone finds which of the account's domains holds a name by the longest dotted suffix;
 * the other operations take that Domain and address it by id when it has one.
 */
#include "dnspod/records.h"

#include <utility>

#include "base/strings.h"

namespace dnspod {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return s;
}

std::string TrimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// The zone must match the whole name or end it right after a dot: "a.example.com" is in
// "example.com", "badexample.com" is not.
bool InZone(const std::string& name, const std::string& zone) {
  return name == zone || (name.size() > zone.size() &&
                          name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                          name[name.size() - zone.size() - 1] == '.');
}

Form ZoneForm(const Domain& zone) {
  // A zone without an id (not learned through LookupZone) is named to the API by its name instead.
  if (zone.id.empty()) return {{"domain", zone.name}};
  return {{"domain_id", zone.id}};
}

Form RecordForm(const Domain& zone, const RecordSpec& record) {
  Form form = ZoneForm(zone);
  form["sub_domain"] = record.sub;
  form["record_type"] = record.type;
  form["record_line"] = record.line;
  form["value"] = record.value;
  form["ttl"] = std::to_string(record.ttl);
  return form;
}

// The non-template overload is the exact match when the decoder yields a Status itself
// (DecodeStatus); the template serves answers that hold one.
const Status& StatusOf(const Status& status) {
  return status;
}
template <typename Answer>
const Status& StatusOf(const Answer& answer) {
  return answer.status;
}

}  // namespace

std::string SubDomain(const std::string& fqdn, const Domain& zone) {
  std::string name = Lower(TrimDot(fqdn));
  return name.size() == zone.name.size() ? "@" : name.substr(0, name.size() - zone.name.size() - 1);
}

template <typename Answer>
base::Result<Answer> Records::Call(const base::Context& ctx, const std::string& action, Form form,
                                   base::Result<Answer> (*decode)(std::string_view),
                                   const char* alsoFine) const {
  auto body = api_.Post(ctx, action, std::move(form));
  // Post has already redacted this error, so transport gets it as is.
  if (!body.ok()) return wording_.transport(action, body.error());
  auto answer = decode(*body);
  if (!answer.ok()) {
    return base::Error(
        api_.Redact(wording_.unreadable(action, answer.error(), api_.Redact(*body))));
  }
  const Status& status = StatusOf(*answer);
  // A null alsoFine means only "1" counts as success.
  if (status.code != "1" && (alsoFine == nullptr || status.code != alsoFine)) {
    return base::Error(api_.Redact(wording_.refused(action, status)));
  }
  return answer;
}

base::Result<Domain> Records::LookupZone(const base::Context& ctx, const std::string& fqdn) const {
  auto answer = Call(ctx, "Domain.List", {}, &DecodeDomainList);
  if (!answer.ok()) return answer.error();
  std::string name = Lower(TrimDot(fqdn));
  Domain best;
  for (const auto& d : answer->domains) {
    std::string zone = Lower(TrimDot(d.name));
    // Only a longer candidate than the best so far is tested, so the longest matching zone wins
    // and, on equal length, the first one listed: "a.sub.example.com" picks "sub.example.com" over
    // "example.com".
    if (zone.empty() || zone.size() <= best.name.size()) continue;
    if (InZone(name, zone)) best = Domain{d.id, zone};
  }
  if (best.name.empty()) {
    return base::Error("dnspod: no domain of the account holds " + TrimDot(fqdn),
                       base::ErrorKind::kNotFound);
  }
  return best;
}

base::Result<std::vector<Record>> Records::FindRecords(const base::Context& ctx, const Domain& zone,
                                                       const std::string& sub,
                                                       const std::string& type) const {
  Form form = ZoneForm(zone);
  form["sub_domain"] = sub;
  form["record_type"] = type;
  // "10" is how the API says that the name has no records at all.
  auto answer = Call(ctx, "Record.List", std::move(form), &DecodeList, "10");
  if (!answer.ok()) return answer.error();
  std::vector<Record> found;
  // With status "10" the answer's records are not read at all.
  if (answer->status.code == "10") return found;
  for (auto& record : answer->records) {
    // The filter is repeated here without regard to letter case, so only exact name and type
    // matches are returned.
    if (base::EqualFoldAscii(record.name, sub) && base::EqualFoldAscii(record.type, type))
      found.push_back(std::move(record));
  }
  return found;
}

base::Result<std::string> Records::CreateRecord(const base::Context& ctx, const Domain& zone,
                                                const RecordSpec& record) const {
  auto answer = Call(ctx, "Record.Create", RecordForm(zone, record), &DecodeChange);
  if (!answer.ok()) return answer.error();
  // Empty when the answer had no "record" member to read the id from.
  return std::move(answer->recordId);
}

base::Status Records::ModifyRecord(const base::Context& ctx, const Domain& zone,
                                   const std::string& recordId, const RecordSpec& record) const {
  Form form = RecordForm(zone, record);
  form["record_id"] = recordId;
  auto answer = Call(ctx, "Record.Modify", std::move(form), &DecodeChange);
  if (!answer.ok()) return answer.error();
  return base::Ok();
}

base::Status Records::RemoveRecord(const base::Context& ctx, const Domain& zone,
                                   const std::string& recordId) const {
  Form form = ZoneForm(zone);
  form["record_id"] = recordId;
  auto answer = Call(ctx, "Record.Remove", std::move(form), &DecodeStatus);
  if (!answer.ok()) return answer.error();
  return base::Ok();
}

}  // namespace dnspod
