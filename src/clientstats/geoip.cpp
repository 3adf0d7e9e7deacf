#include <sstream>

#include "base/http_client.h"
#include "clientstats/store.h"

namespace clientstats {
namespace {

// The answer is a few hundred bytes; anything far larger is not an answer.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

// Addresses go into the URL path as they are; bytes that an IP literal never
// holds are percent-encoded so that an odd address text (a zone "%eth0", a
// slash, a question mark) cannot change the path or the query.
std::string PathSafe(const std::string& address) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(address.size());
  for (unsigned char c : address) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 c == '.' || c == ':' || c == '-';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

GeoInfo Lookup(const std::string& base, std::chrono::milliseconds timeout, const base::Context& ctx,
               const std::string& address) {
  if (address.empty()) return {};
  base::http::Request req;
  req.url =
      base + "/json/" + PathSafe(address) + "?fields=status,country,regionName,city,isp,query";
  req.timeout = timeout;
  req.maxBodyBytes = kMaxAnswerBytes;
  auto resp = base::http::Do(ctx.WithTimeout(timeout), req);
  if (!resp.ok() || resp->status != 200 || resp->truncated) return {};

  // One JSON value; whatever follows it is not looked at.
  base::json::Json answer;
  try {
    std::istringstream in(resp->body);
    in >> answer;
  } catch (const std::exception&) {
    return {};
  }
  if (!answer.is_object()) return {};
  std::string status;
  GeoInfo geo;
  auto decoded = base::json::ObjectReader(answer, "ipAPIAnswer")
                     .Field("status", status)
                     .Field("country", geo.Country)
                     .Field("regionName", geo.Region)
                     .Field("city", geo.City)
                     .Field("isp", geo.ISP)
                     .status();
  if (!decoded.ok() || status != "success") return {};
  return geo;
}

}  // namespace

GeoLookupFunc LookupIPAPI(const base::Endpoints& endpoints, std::chrono::milliseconds timeout) {
  std::string base = endpoints.geoAPI;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return [base, timeout](const base::Context& ctx, const std::string& address) -> GeoInfo {
    try {
      return Lookup(base, timeout, ctx, address);
    } catch (...) {
      return {};
    }
  };
}

}  // namespace clientstats
