#include "acme/dnspod.h"

#include <algorithm>
#include <cctype>

namespace acme {
namespace {

using base::Error;
using base::json::Json;

constexpr const char* kDefaultLine = "默认";
constexpr size_t kMaxAnswer = 1 << 20;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimDot(std::string s) {
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// DNSPod sends most numbers as texts, but not all of them.
std::string Text(const Json& object, const char* key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<long long>());
  return "";
}

// The record's name inside the zone that holds `fqdn`; "@" for the apex.
std::string RecordName(const std::string& fqdn, const std::string& zone) {
  std::string name = Lower(TrimDot(fqdn));
  return name.size() == zone.size() ? "@" : name.substr(0, name.size() - zone.size() - 1);
}

}  // namespace

std::string RedactToken(std::string text, const std::string& token) {
  auto blot = [&text](const std::string& secret) {
    if (secret.size() < 4) return;
    for (size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + 3)) {
      text.replace(pos, secret.size(), "***");
    }
  };
  blot(token);
  auto comma = token.find(',');
  if (comma != std::string::npos) blot(token.substr(comma + 1));
  return text;
}

base::Result<std::shared_ptr<DnspodProvider>> DnspodProvider::New(DnspodConfig config) {
  if (config.loginToken.empty()) return Error("dnspod: credentials missing");
  if (config.apiBase.empty()) return Error("dnspod: no API address");
  return std::shared_ptr<DnspodProvider>(new DnspodProvider(std::move(config)));
}

base::Result<Json> DnspodProvider::Call(const base::Context& ctx, const std::string& action,
                                        std::vector<std::pair<std::string, std::string>> fields) {
  fields.emplace_back("login_token", config_.loginToken);
  fields.emplace_back("format", "json");
  fields.emplace_back("lang", "en");
  std::sort(fields.begin(), fields.end());

  base::http::Request req;
  req.method = "POST";
  req.url = config_.apiBase + "/" + action;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = base::http::FormEncode(fields);
  req.timeout = config_.httpTimeout;
  req.caFile = config_.caFile;
  req.maxBodyBytes = kMaxAnswer;
  auto response = base::http::Do(ctx, req);
  const std::string& token = config_.loginToken;
  if (!response)
    return Error(RedactToken(response.error().message(), token), response.error().kind());
  if (response->status != 200) {
    return Error(RedactToken("dnspod " + action + ": http " + std::to_string(response->status) +
                                 ": " + response->body.substr(0, 300),
                             token));
  }
  auto parsed = base::json::Parse(response->body);
  if (!parsed || !parsed->is_object()) {
    return Error(RedactToken(
        "dnspod " + action + ": unreadable answer: " + response->body.substr(0, 300), token));
  }
  return std::move(parsed).value();
}

base::Result<DnspodProvider::Zone> DnspodProvider::FindZone(const base::Context& ctx,
                                                            const std::string& fqdn) {
  auto answer = Call(ctx, "Domain.List", {});
  if (!answer) return answer.error();
  const Json status = answer->value("status", Json::object());
  if (Text(status, "code") != "1") {
    return Error(RedactToken("dnspod Domain.List: " + Text(status, "message"), config_.loginToken));
  }
  std::string name = Lower(TrimDot(fqdn));
  Zone best;
  if (answer->contains("domains") && (*answer)["domains"].is_array()) {
    for (const auto& d : (*answer)["domains"]) {
      std::string zone = Lower(TrimDot(Text(d, "name")));
      if (zone.empty() || zone.size() <= best.name.size()) continue;
      bool inside =
          name == zone || (name.size() > zone.size() &&
                           name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
                           name[name.size() - zone.size() - 1] == '.');
      if (inside) best = Zone{Text(d, "id"), zone};
    }
  }
  if (best.name.empty()) {
    return Error("dnspod: no domain of the account holds " + TrimDot(fqdn));
  }
  return best;
}

base::Status DnspodProvider::Present(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  auto zone = FindZone(ctx, fqdn);
  if (!zone) return zone.error();
  std::string sub = RecordName(fqdn, zone->name);
  auto answer = Call(ctx, "Record.Create",
                     {{"domain_id", zone->id},
                      {"sub_domain", sub},
                      {"record_type", "TXT"},
                      {"record_line", kDefaultLine},
                      {"value", value},
                      {"ttl", std::to_string(config_.ttl)}});
  if (!answer) return answer.error();
  const Json status = answer->value("status", Json::object());
  if (Text(status, "code") != "1") {
    return Error(
        RedactToken("dnspod Record.Create: " + Text(status, "message"), config_.loginToken));
  }
  return base::Ok();
}

base::Status DnspodProvider::CleanUp(const base::Context& ctx, const std::string& domain,
                                     const std::string& fqdn, const std::string& value) {
  auto zone = FindZone(ctx, fqdn);
  if (!zone) return zone.error();
  std::string sub = RecordName(fqdn, zone->name);
  auto list = Call(ctx, "Record.List",
                   {{"domain_id", zone->id}, {"sub_domain", sub}, {"record_type", "TXT"}});
  if (!list) return list.error();
  const Json status = list->value("status", Json::object());
  std::string code = Text(status, "code");
  if (code == "10") return base::Ok();
  if (code != "1") {
    return Error(RedactToken("dnspod Record.List: " + Text(status, "message"), config_.loginToken));
  }
  if (!list->contains("records") || !(*list)["records"].is_array()) return base::Ok();
  for (const auto& rec : (*list)["records"]) {
    if (Lower(Text(rec, "name")) != Lower(sub) || Text(rec, "type") != "TXT" ||
        Text(rec, "value") != value) {
      continue;
    }
    auto removed =
        Call(ctx, "Record.Remove", {{"domain_id", zone->id}, {"record_id", Text(rec, "id")}});
    if (!removed) return removed.error();
    const Json st = removed->value("status", Json::object());
    if (Text(st, "code") != "1") {
      return Error(RedactToken("dnspod Record.Remove: " + Text(st, "message"), config_.loginToken));
    }
  }
  return base::Ok();
}

}  // namespace acme
