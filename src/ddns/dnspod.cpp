/*
 * DNSPodClient makes one record of a zone hold a value. upsert asks findRecord for the current
 * record through a Record.List call, returns without writing when the value already matches, and
 * otherwise sends Record.Create or Record.Modify. Every call goes through post to a dnspod::Client
 * that api() builds from Token and HTTP. Errors from decoding or from a status other than success
 * go through that client's Redact before they are returned.
 */
#include "ddns/dnspod.h"

#include <utility>

#include "base/strings.h"

namespace ddns {

// Both arguments are moved into the new client; a default DNSPodHTTP is used when none is given.
DNSPodClient NewDNSPod(std::string token, DNSPodHTTP http) {
  DNSPodClient client;
  client.Token = std::move(token);
  client.HTTP = std::move(http);
  return client;
}

base::Result<std::string> DNSPodClient::post(const base::Context& ctx, const std::string& action,
                                             Form form) const {
  // api() builds a fresh dnspod::Client for each call, so a changed Token or HTTP takes effect on
  // the next call.
  return api().Post(ctx, action, std::move(form));
}

base::Result<std::optional<dnspodRecord>> DNSPodClient::findRecord(const base::Context& ctx,
                                                                   const std::string& zone,
                                                                   const std::string& sub,
                                                                   const std::string& type) const {
  auto body =
      post(ctx, "Record.List", {{"domain", zone}, {"sub_domain", sub}, {"record_type", type}});
  if (!body.ok()) return body.error();
  auto answer = dnspod::DecodeList(*body);
  if (!answer.ok()) {
    // The message includes the whole answer body and passes through Redact before it is returned.
    return base::Error(
        api().Redact("parse list resp: " + answer.error().message() + " (body=" + *body + ")"));
  }
  const auto& status = answer->status;
  // "10" is how the API says that the subdomain has no records at all.
  if (status.Code == "10") return std::optional<dnspodRecord>();
  // Any code other than "1" or "10" is an error carrying the API's own message.
  if (status.Code != "1") return base::Error(api().Redact("dnspod list: " + status.Message));
  for (const auto& record : answer->records) {
    // Names and types compare ignoring ASCII letter case, so a listed "WWW" matches sub "www"; the
    // first match wins.
    if (base::EqualFoldAscii(record.Name, sub) && base::EqualFoldAscii(record.Type, type))
      return std::optional<dnspodRecord>(record);
  }
  // Records came back, but none matched both name and type, so the result is the same as an empty
  // subdomain.
  return std::optional<dnspodRecord>();
}

base::Result<bool> DNSPodClient::upsert(const base::Context& ctx, const std::string& zone,
                                        const std::string& sub, const std::string& type,
                                        const std::string& value) const {
  // Rejected before any network call is made.
  if (zone.empty() || sub.empty()) return base::Error("zone and sub_domain are required");
  auto found = findRecord(ctx, zone, sub, type);
  if (!found.ok()) return found.error();
  const auto& existing = *found;
  // Byte for byte: a value that differs only in letter case is rewritten.
  if (existing && existing->Value == value) return false;

  Form form{{"domain", zone},        {"sub_domain", sub}, {"record_type", type},
            {"record_line", "默认"}, {"value", value},    {"ttl", "600"}};
  std::string action = "Record.Create";
  if (existing) {
    // Only Modify takes the existing record's ID; Create sends the same form without one.
    form["record_id"] = existing->ID;
    action = "Record.Modify";
  }
  auto body = post(ctx, action, std::move(form));
  if (!body.ok()) return body.error();
  auto answer = dnspod::DecodeChange(*body);
  if (!answer.ok()) {
    return base::Error(api().Redact("parse " + action + " resp: " + answer.error().message() +
                                    " (body=" + *body + ")"));
  }
  // An answer that decodes is still an error unless its code is "1".
  if (answer->status.Code != "1")
    return base::Error(api().Redact("dnspod " + action + ": " + answer->status.Message));
  // true means a record was written; the false return above means the value already matched and
  // nothing was sent.
  return true;
}

base::Result<bool> DNSPodClient::UpsertAAAA(const base::Context& ctx, const std::string& zone,
                                            const std::string& sub,
                                            const std::string& value) const {
  return upsert(ctx, zone, sub, "AAAA", value);
}

}  // namespace ddns
