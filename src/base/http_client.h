#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

// The one outbound HTTP(S) client of the program, over libcurl. It never
// uses a proxy (proxy variables of the environment are ignored), follows
// redirects like a browser except that an https request never follows one
// to plain http, and stops promptly when its context fires.
namespace base::http {

using Duration = std::chrono::steady_clock::duration;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Zero means no limit of that kind.
  Duration timeout{};         // the whole exchange, body included
  Duration connectTimeout{};  // establishing the connection (TLS included)
  Duration headerTimeout{};   // from the start until the response headers are in
  // Gives up once nothing has arrived for this long (whole seconds): a peer
  // that vanished without closing would otherwise hold an unlimited transfer.
  Duration stallTimeout{};

  bool ipv6Only = false;  // dial IPv6 addresses only
  bool followRedirects = true;

  // Body bytes kept at most; the rest is simply not read (not an error).
  std::optional<std::size_t> maxBodyBytes;

  // Streaming: when set, body bytes go here instead of into Response::body.
  // Returning false stops the transfer with a kCancelled error.
  std::function<bool(std::string_view chunk)> onData;
  // Called once before the first body byte (or at the end for an empty
  // body) with the status and the announced length (-1 when unknown).
  std::function<void(long status, long long contentLength)> onResponse;

  // A PEM file of extra trusted certificate authorities (tests only).
  std::string caFile;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, in arrival order
  std::string body;
  bool truncated = false;  // maxBodyBytes cut the body short

  // First header of that name, compared without regard to case.
  std::optional<std::string> Header(std::string_view name) const;
};

// Performs one exchange. A response of any status is a success; transport
// failures, time-outs and cancellation are errors ("GET <url>: <reason>").
Result<Response> Do(const Context& ctx, const Request& request);

// application/x-www-form-urlencoded body from ordered fields.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace base::http
