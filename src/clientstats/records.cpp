/*
 * Converts client-history records to and from JSON: a Session and its GeoInfo are both written and
 * read, while an Aggregate is only written. When writing, fields that are empty or at their zero
 * value are left out.
 */
#include "clientstats/store.h"

namespace clientstats {

using base::json::Json;
using base::json::ObjectReader;
using base::json::OrderedJson;

// Only the parts that are known are written, so a location with nothing found becomes {}. FromJson
// reads the same four keys back into the same members.
OrderedJson GeoInfo::ToJson() const {
  OrderedJson out = OrderedJson::object();
  if (!Country.empty()) out["country"] = Country;
  if (!Region.empty()) out["region"] = Region;
  if (!City.empty()) out["city"] = City;
  if (!ISP.empty()) out["isp"] = ISP;
  return out;
}

// Anything but an object fails before any field is read, with a message naming its JSON type. A
// field error from the reader is passed on unchanged.
base::Result<GeoInfo> GeoInfo::FromJson(const Json& value) {
  if (!value.is_object())
    return base::Error("json: cannot unmarshal " + base::json::TypeName(value) +
                       " into clientstats.GeoInfo");
  GeoInfo geo;
  auto status = ObjectReader(value, "GeoInfo")
                    .Field("country", geo.Country)
                    .Field("region", geo.Region)
                    .Field("city", geo.City)
                    .Field("isp", geo.ISP)
                    .status();
  if (!status.ok()) return status.error();
  return geo;
}

OrderedJson Session::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = ID;
  out["clientIP"] = ClientIP;
  // A port of 0 means none, because SplitAddr gives 0 for an address without a port, so the key is
  // omitted.
  if (ClientPort != 0) out["clientPort"] = ClientPort;
  out["startedAt"] = base::FormatRfc3339(StartedAt);
  // A zero EndedAt marks a session that is still open, so open sessions carry no endedAt key.
  if (!base::IsZero(EndedAt)) out["endedAt"] = base::FormatRfc3339(EndedAt);
  out["bytesUp"] = BytesUp;
  out["bytesDown"] = BytesDown;
  out["refused"] = Refused;
  out["geo"] = Geo.ToJson();
  if (!DisconnErr.empty()) out["disconnErr"] = DisconnErr;
  return out;
}

base::Result<Session> Session::FromJson(const Json& value) {
  if (!value.is_object())
    return base::Error("json: cannot unmarshal " + base::json::TypeName(value) +
                       " into clientstats.Session");
  Session s;
  auto status = ObjectReader(value, "Session")
                    .Field("id", s.ID)
                    .Field("clientIP", s.ClientIP)
                    .Field("clientPort", s.ClientPort)
                    .Field("startedAt", s.StartedAt)
                    .Field("endedAt", s.EndedAt)
                    .Field("bytesUp", s.BytesUp)
                    .Field("bytesDown", s.BytesDown)
                    .Field("refused", s.Refused)
                    .Custom("geo", "clientstats.GeoInfo",
                            [&](const Json& v) -> base::Status {
                              // The nested location goes through GeoInfo::FromJson, so a
                              // non-object geo value or a bad field inside it fails the whole
                              // session.
                              auto geo = GeoInfo::FromJson(v);
                              if (!geo.ok()) return geo.error();
                              s.Geo = std::move(*geo);
                              return base::Ok();
                            })
                    .Field("disconnErr", s.DisconnErr)
                    .status();
  if (!status.ok()) return status.error();
  return s;
}

// Every field is written, even zeros, because summaries are rebuilt from the session list on each
// request and never read back.
OrderedJson Aggregate::ToJson() const {
  OrderedJson out = OrderedJson::object();
  out["clientIP"] = ClientIP;
  out["firstSeen"] = base::FormatRfc3339(FirstSeen);
  out["lastSeen"] = base::FormatRfc3339(LastSeen);
  out["sessionCount"] = SessionCount;
  out["totalBytesUp"] = TotalBytesUp;
  out["totalBytesDown"] = TotalBytesDown;
  out["totalRefused"] = TotalRefused;
  out["online"] = Online;
  out["geo"] = Geo.ToJson();
  return out;
}

}  // namespace clientstats
