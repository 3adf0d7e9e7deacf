#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "dnspod/client.h"

namespace ddns {

// Records as the DNSPod API answers them; every member is a text there.
using dnspodStatus = dnspod::Status;
using dnspodRecord = dnspod::Record;

// How the client reaches the API.
using DNSPodHTTP = dnspod::Options;
using Form = dnspod::Form;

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
  dnspod::Client api() const { return dnspod::Client(Token, HTTP); }
};

DNSPodClient NewDNSPod(std::string token, DNSPodHTTP http = {});

}  // namespace ddns
