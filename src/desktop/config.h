#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace desktop {

// The operator's settings, in the order of their keys in config.json.
struct Config {
  std::string Subdomain;
  std::string Zone;
  std::string Email;
  std::string DNSPodToken;
  std::string Password;
  std::string Listen = "[::]:36712";
  std::string MasqURL;
  bool ACMEStaging = false;
  std::string DashboardAddr = "127.0.0.1:8088";
  bool AutoStart = true;
  // Ask the LAN's router to let inbound UDP through to the listen port.
  bool UPnPPinhole = true;
  // Let proxy clients reach the owner's network (router, NAS, printers);
  // this machine's own services stay out of reach either way.
  bool AllowLan = false;

  // The problems that keep the services from starting, in a fixed order;
  // empty when the settings are complete.
  std::vector<std::string> Validate() const;

  // The served host name: the zone itself for "" or "@", else sub.zone.
  std::string FQDN() const;

  bool operator==(const Config&) const = default;
};

// The one text that reports incomplete settings: "配置不完整: " and the
// problems of `Validate`, joined with "; ".
std::string IncompleteSettingsText(const std::vector<std::string>& problems);

base::json::OrderedJson ToJson(const Config& config);

// Decodes one JSON object over `config`: present keys replace fields,
// absent keys and nulls leave them.
base::Status DecodeConfig(const base::json::Json& object, Config& config);

// The defaults for a missing file; an all-empty record with the error for an
// unreadable or undecodable one.
base::Result<Config> LoadConfig(const std::string& path);

// Two-space JSON, no final line break, owner-only permission. Written to a
// temporary file and renamed, so an interrupted save never leaves a damaged
// file behind.
base::Status SaveConfig(const std::string& path, const Config& config);

// The all-empty record (not the defaults) that failed loads hand back.
Config EmptyConfig();

}  // namespace desktop
