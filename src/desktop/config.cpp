/*
 * Implements the settings record's checks and its JSON round trip. Validate gathers each missing
 * or malformed field in a fixed order, and IncompleteSettingsText joins them. ToJson and
 * DecodeConfig map the same twelve keys in the two directions. LoadConfig decodes a file over the
 * defaults, and SaveConfig writes ToJson's output atomically.
 */
#include "desktop/config.h"

#include "base/files.h"

namespace desktop {

std::vector<std::string> Config::Validate() const {
  std::vector<std::string> problems;
  if (Zone.empty()) problems.push_back("缺少 zone（你在 DNSPod 里的主域名，例如 example.com）");
  if (Subdomain.empty()) problems.push_back("缺少 subdomain（例如 hy；用 @ 表示主域名根）");
  if (DNSPodToken.empty()) {
    problems.push_back("缺少 DNSPod API token（格式 ID,Secret）");
  } else if (DNSPodToken.find(',') == std::string::npos) {
    problems.push_back("DNSPod token 格式错误，应为 ID,Secret");
  }
  if (Password.empty()) problems.push_back("缺少代理密码");
  // Listen is only tested for being non-empty; a portless address passes here.
  if (Listen.empty()) problems.push_back("缺少 listen 地址（例如 [::]:36712）");
  return problems;
}

std::string IncompleteSettingsText(const std::vector<std::string>& problems) {
  std::string text = "配置不完整: ";
  for (size_t i = 0; i < problems.size(); ++i) {
    // The separator goes only between items. Two problems give the prefix, the first problem, "; "
    // and the second; an empty list yields the prefix alone.
    if (i > 0) text += "; ";
    text += problems[i];
  }
  return text;
}

std::string Config::FQDN() const {
  // Subdomain "hy" with zone "example.com" gives "hy.example.com", and "@" gives "example.com". An
  // empty zone is not caught here.
  if (Subdomain.empty() || Subdomain == "@") return Zone;
  return Subdomain + "." + Zone;
}

base::json::OrderedJson ToJson(const Config& c) {
  base::json::OrderedJson j;
  j["subdomain"] = c.Subdomain;
  j["zone"] = c.Zone;
  j["email"] = c.Email;
  j["dnspodToken"] = c.DNSPodToken;
  j["password"] = c.Password;
  j["listen"] = c.Listen;
  j["masqURL"] = c.MasqURL;
  j["acmeStaging"] = c.ACMEStaging;
  j["dashboardAddr"] = c.DashboardAddr;
  j["autoStart"] = c.AutoStart;
  j["upnpPinhole"] = c.UPnPPinhole;
  j["allowLan"] = c.AllowLan;
  return j;
}

base::Status DecodeConfig(const base::json::Json& object, Config& c) {
  return base::json::ObjectReader(object, "Config")
      .Field("subdomain", c.Subdomain)
      .Field("zone", c.Zone)
      .Field("email", c.Email)
      .Field("dnspodToken", c.DNSPodToken)
      .Field("password", c.Password)
      .Field("listen", c.Listen)
      .Field("masqURL", c.MasqURL)
      .Field("acmeStaging", c.ACMEStaging)
      .Field("dashboardAddr", c.DashboardAddr)
      .Field("autoStart", c.AutoStart)
      .Field("upnpPinhole", c.UPnPPinhole)
      .Field("allowLan", c.AllowLan)
      .status();
}

Config EmptyConfig() {
  Config c;
  // Clears Listen, DashboardAddr and AutoStart from their default values.
  c.Listen.clear();
  c.DashboardAddr.clear();
  c.AutoStart = false;
  return c;
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto content = base::ReadFile(path);
  if (!content.ok()) {
    // A missing file is not an error: the defaults come back.
    if (content.error().Is(base::ErrorKind::kNotFound)) return Config();
    return content.error();
  }
  std::string_view text = *content;
  // A leading UTF-8 byte-order mark is skipped before parsing.
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto parsed = base::json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  Config config;
  // A null document decodes like an empty object: nothing replaces a default.
  if (parsed->is_null()) return config;
  if (!parsed->is_object()) {
    return base::Error("json: cannot unmarshal " + base::json::TypeName(*parsed) + " into Config");
  }
  // Decoding runs over a default Config, so keys absent from the file keep their defaults.
  if (auto status = DecodeConfig(*parsed, config); !status.ok()) return status.error();
  return config;
}

base::Status SaveConfig(const std::string& path, const Config& config) {
  // The file is rewritten in full from the record, key order as in ToJson.
  return base::WriteFileAtomic(path, base::json::DumpIndented(ToJson(config)));
}

}  // namespace desktop
