/*
 * Converts the update records to and from JSON: LatestInfo round-trips through ToJson and
 * FromJson, with Parse decoding the text first, while State is only written out for display and
 * Options is filled from the shared endpoint settings.
 */
#include "updater/updater.h"

namespace updater {

using base::json::Json;
using base::json::OrderedJson;

OrderedJson LatestInfo::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["version"] = Version;
  out["notes"] = Notes;
  out["size"] = Size;
  out["url"] = URL;
  out["sha256"] = SHA256;
  return out;
}

// A value that is not an object, such as an array or a number, is refused before any field is
// read, with its JSON type named in the message.
base::Result<LatestInfo> LatestInfo::FromJson(const Json& value) {
  LatestInfo info;
  if (!value.is_object()) {
    return base::Error("json: cannot unmarshal " + base::json::TypeName(value) +
                       " into LatestInfo");
  }
  base::json::ObjectReader reader(value, "LatestInfo");
  reader.Field("version", info.Version)
      .Field("notes", info.Notes)
      .Field("size", info.Size)
      .Field("url", info.URL)
      .Field("sha256", info.SHA256);
  // One status check after the whole chain catches a failure in any of the five fields.
  if (!reader.status().ok()) return reader.status().error();
  return info;
}

base::Result<LatestInfo> LatestInfo::Parse(std::string_view text) {
  auto parsed = base::json::ParseObject(text, "LatestInfo");
  if (!parsed.ok()) return parsed.error();
  return FromJson(*parsed);
}

OrderedJson State::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["currentVersion"] = CurrentVersion;
  // Available, lastErr and lastInstallLog are left out when unset; skipped is always written, as
  // null or a list.
  if (Available) out["available"] = Available->ToJson();
  out["lastCheck"] = base::FormatRfc3339(LastCheck);
  if (!LastErr.empty()) out["lastErr"] = LastErr;
  if (Skipped) {
    out["skipped"] = *Skipped;
  } else {
    out["skipped"] = nullptr;
  }
  out["downloading"] = Downloading;
  out["downloadDone"] = DownloadDone;
  out["downloadTotal"] = DownloadTotal;
  if (!LastInstallLog.empty()) out["lastInstallLog"] = LastInstallLog;
  return out;
}

Options Options::FromEndpoints(const base::Endpoints& endpoints) {
  Options options;
  options.updateBase = endpoints.updateBase;
  options.caFile = endpoints.caFile;
  return options;
}

}  // namespace updater
