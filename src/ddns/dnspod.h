#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/error.h"

namespace ddns {

// Records as the DNSPod API answers them; every member is a text there.
struct dnspodStatus {
  std::string Code;
  std::string Message;
};

struct dnspodRecord {
  std::string ID;
  std::string Name;
  std::string Type;
  std::string Value;
  std::string Line;
  std::string TTL;
};

struct dnspodListResp {
  dnspodStatus Status;
  std::vector<dnspodRecord> Records;
};

// The answer's "record" is not used, and DNSPod writes its id as a number in
// Record.Modify answers but as text in Record.Create ones: decoding it would
// report a change that went through as a failure.
struct dnspodModResp {
  dnspodStatus Status;
};

// Strict decoders: a member of another JSON type than text is an error.
base::Result<dnspodListResp> decodeListResp(std::string_view body);
base::Result<dnspodModResp> decodeModResp(std::string_view body);

// How the client reaches the API.
struct DNSPodHTTP {
  std::string baseUrl = base::Endpoints::Production().dnspodAPI;           // no trailing slash
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);  // per request
  std::string caFile;  // extra trusted CAs (tests)
  std::string userAgent = "vandro-ddns/1.0 (support@vandro.app)";
};

using Form = std::map<std::string, std::string>;

// Makes one record of a zone hold a value through the DNSPod API. Holds no
// mutable state, so one client may serve several threads at once.
class DNSPodClient {
 public:
  std::string Token;  // "ID,secret", sent as login_token
  DNSPodHTTP HTTP;

  // Creates or modifies the AAAA record; true when either happened.
  base::Result<bool> UpsertAAAA(const base::Context& ctx, const std::string& zone,
                                const std::string& sub, const std::string& value) const;

  base::Result<bool> upsert(const base::Context& ctx, const std::string& zone,
                            const std::string& sub, const std::string& type,
                            const std::string& value) const;

  // The first record named `sub` (any letter case) of that type; none when
  // the zone has no such record.
  base::Result<std::optional<dnspodRecord>> findRecord(const base::Context& ctx,
                                                       const std::string& zone,
                                                       const std::string& sub,
                                                       const std::string& type) const;

  // One API call; the answer's body when the status is 200.
  base::Result<std::string> post(const base::Context& ctx, const std::string& action,
                                 Form form) const;

 private:
  // Error texts quote the API's answers; the token must never travel with them.
  std::string redact(std::string text) const;
};

DNSPodClient NewDNSPod(std::string token, DNSPodHTTP http = {});

}  // namespace ddns
