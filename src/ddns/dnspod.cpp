#include "ddns/dnspod.h"

#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"

namespace ddns {
namespace {

using base::json::Json;
using base::json::ObjectReader;

constexpr std::size_t kMaxAnswerBytes = 1 << 20;

base::Status DecodeStatus(const ObjectReader& parent, std::string_view key, const Json& v,
                          dnspodStatus& out) {
  if (!v.is_object()) return parent.TypeError(key, v, "dnspodStatus");
  return ObjectReader(v, "dnspodStatus")
      .Field("code", out.Code)
      .Field("message", out.Message)
      .status();
}

base::Status DecodeRecord(const ObjectReader& parent, std::string_view key, const Json& v,
                          dnspodRecord& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return parent.TypeError(key, v, "dnspodRecord");
  return ObjectReader(v, "dnspodRecord")
      .Field("id", out.ID)
      .Field("name", out.Name)
      .Field("type", out.Type)
      .Field("value", out.Value)
      .Field("line", out.Line)
      .Field("ttl", out.TTL)
      .status();
}

}  // namespace

base::Result<dnspodListResp> decodeListResp(std::string_view body) {
  auto parsed = base::json::ParseObject(body, "dnspodListResp");
  if (!parsed.ok()) return parsed.error();
  dnspodListResp out;
  ObjectReader reader(*parsed, "dnspodListResp");
  reader
      .Custom("status", "dnspodStatus",
              [&](const Json& v) { return DecodeStatus(reader, "status", v, out.Status); })
      .Custom("records", "[]dnspodRecord", [&](const Json& v) -> base::Status {
        if (!v.is_array()) return reader.TypeError("records", v, "[]dnspodRecord");
        std::vector<dnspodRecord> records;
        for (const auto& item : v) {
          dnspodRecord record;
          if (auto s = DecodeRecord(reader, "records", item, record); !s.ok()) return s;
          records.push_back(std::move(record));
        }
        out.Records = std::move(records);
        return base::Ok();
      });
  if (!reader.status().ok()) return reader.status().error();
  return out;
}

base::Result<dnspodModResp> decodeModResp(std::string_view body) {
  auto parsed = base::json::ParseObject(body, "dnspodModResp");
  if (!parsed.ok()) return parsed.error();
  dnspodModResp out;
  ObjectReader reader(*parsed, "dnspodModResp");
  reader.Custom("status", "dnspodStatus",
                [&](const Json& v) { return DecodeStatus(reader, "status", v, out.Status); });
  if (!reader.status().ok()) return reader.status().error();
  return out;
}

DNSPodClient NewDNSPod(std::string token, DNSPodHTTP http) {
  DNSPodClient client;
  client.Token = std::move(token);
  client.HTTP = std::move(http);
  return client;
}

std::string DNSPodClient::redact(std::string text) const {
  auto replaceAll = [&text](const std::string& secret) {
    if (secret.empty()) return;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  };
  replaceAll(Token);
  // The part after the comma is the secret proper; the ID alone is harmless
  // and too short to cut out of arbitrary text safely.
  if (auto comma = Token.find(','); comma != std::string::npos && Token.size() - comma - 1 >= 4)
    replaceAll(Token.substr(comma + 1));
  return text;
}

base::Result<std::string> DNSPodClient::post(const base::Context& ctx, const std::string& action,
                                             Form form) const {
  form["login_token"] = Token;
  form["format"] = "json";
  form["lang"] = "en";
  // The map keeps keys unique and in ascending byte order.
  std::vector<std::pair<std::string, std::string>> fields(form.begin(), form.end());

  base::http::Request request;
  request.method = "POST";
  request.url = HTTP.baseUrl + "/" + action;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"User-Agent", HTTP.userAgent}};
  request.body = base::http::FormEncode(fields);
  request.timeout = HTTP.timeout;
  request.maxBodyBytes = kMaxAnswerBytes;
  request.caFile = HTTP.caFile;
  auto response = base::http::Do(ctx, request);
  if (!response.ok()) return response.error();
  if (response->status != 200) {
    return base::Error(redact("http " + std::to_string(response->status) + ": " + response->body));
  }
  return std::move(response->body);
}

base::Result<std::optional<dnspodRecord>> DNSPodClient::findRecord(const base::Context& ctx,
                                                                   const std::string& zone,
                                                                   const std::string& sub,
                                                                   const std::string& type) const {
  auto body =
      post(ctx, "Record.List", {{"domain", zone}, {"sub_domain", sub}, {"record_type", type}});
  if (!body.ok()) return body.error();
  auto answer = decodeListResp(*body);
  if (!answer.ok()) {
    return base::Error(
        redact("parse list resp: " + answer.error().message() + " (body=" + *body + ")"));
  }
  const auto& status = answer->Status;
  // "10" is how the API says that the subdomain has no records at all.
  if (status.Code == "10") return std::optional<dnspodRecord>();
  if (status.Code != "1") return base::Error(redact("dnspod list: " + status.Message));
  auto equalFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (const auto& record : answer->Records) {
    if (equalFold(record.Name, sub) && equalFold(record.Type, type))
      return std::optional<dnspodRecord>(record);
  }
  return std::optional<dnspodRecord>();
}

base::Result<bool> DNSPodClient::upsert(const base::Context& ctx, const std::string& zone,
                                        const std::string& sub, const std::string& type,
                                        const std::string& value) const {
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
    form["record_id"] = existing->ID;
    action = "Record.Modify";
  }
  auto body = post(ctx, action, std::move(form));
  if (!body.ok()) return body.error();
  auto answer = decodeModResp(*body);
  if (!answer.ok()) {
    return base::Error(
        redact("parse " + action + " resp: " + answer.error().message() + " (body=" + *body + ")"));
  }
  if (answer->Status.Code != "1")
    return base::Error(redact("dnspod " + action + ": " + answer->Status.Message));
  return true;
}

base::Result<bool> DNSPodClient::UpsertAAAA(const base::Context& ctx, const std::string& zone,
                                            const std::string& sub,
                                            const std::string& value) const {
  return upsert(ctx, zone, sub, "AAAA", value);
}

}  // namespace ddns
