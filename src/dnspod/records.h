#pragma once
// Record operations on the zones of one DNSPod account, for the DNS-01
// solver and the DDNS upkeep alike; each caller words the failures itself.

#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dnspod/client.h"

namespace dnspod {

// The line a record is served on when the caller does not choose one.
inline constexpr const char* kDefaultLine = "默认";

// How a caller words the failure of an action: its users and logs already
// know these texts, and the two callers word them differently. What the
// last two hooks make is redacted before it leaves, so a hook never has to
// think of the token.
struct Wording {
  // The exchange itself failed; `error` is redacted and keeps its kind.
  base::Error (*transport)(const std::string& action, const base::Error& error);
  // The answer did not decode; `body` is redacted already.
  std::string (*unreadable)(const std::string& action, const base::Error& decodeError,
                            const std::string& body);
  // DNSPod answered with a status other than success.
  std::string (*refused)(const std::string& action, const Status& status);
};

// What a created or modified record holds.
struct RecordSpec {
  std::string sub;  // the name inside the zone, "@" for the apex
  std::string type;
  std::string value;
  std::string line = kDefaultLine;
  int ttl = 600;
};

// The record name of `fqdn` (any letter case, trailing dot or not) inside
// `zone`, whose name is in lower case: lower case itself, "@" for the apex.
std::string SubDomain(const std::string& fqdn, const Domain& zone);

// A zone is named to the API by its id where known (LookupZone learns it),
// else by its name. Holds no mutable state, so one instance may serve
// several threads at once.
class Records {
 public:
  Records(Client api, Wording wording) : api_(std::move(api)), wording_(wording) {}

  // The account's domain that holds `fqdn`: the longest one it ends in,
  // with its name in lower case and without a trailing dot. kNotFound when
  // no domain of the account holds it.
  base::Result<Domain> LookupZone(const base::Context& ctx, const std::string& fqdn) const;

  // The zone's records named `sub` of `type`, both compared without regard
  // to letter case (the API's own filter is not trusted), in the order the
  // API lists them; empty when there is none.
  base::Result<std::vector<Record>> FindRecords(const base::Context& ctx, const Domain& zone,
                                                const std::string& sub,
                                                const std::string& type) const;

  // The new record's id; empty when the answer carried none.
  base::Result<std::string> CreateRecord(const base::Context& ctx, const Domain& zone,
                                         const RecordSpec& record) const;
  // Rewrites every member of the record, line and TTL included.
  base::Status ModifyRecord(const base::Context& ctx, const Domain& zone,
                            const std::string& recordId, const RecordSpec& record) const;
  base::Status RemoveRecord(const base::Context& ctx, const Domain& zone,
                            const std::string& recordId) const;

  const Client& api() const { return api_; }

 private:
  // The decoded answer of an action that succeeded (or answered with the
  // status `alsoFine`), with the failures worded.
  template <typename Answer>
  base::Result<Answer> Call(const base::Context& ctx, const std::string& action, Form form,
                            base::Result<Answer> (*decode)(std::string_view),
                            const char* alsoFine = nullptr) const;

  Client api_;
  Wording wording_;
};

}  // namespace dnspod
