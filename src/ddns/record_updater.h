#pragma once
// The DDNS side of the DNSPod records: which record stands for the host
// name, when it is rewritten, and how its failures read.

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dnspod/client.h"
#include "dnspod/records.h"

namespace ddns {

// Makes one record of a zone hold a value. Holds no mutable state, so one
// updater may serve several threads at once.
class RecordUpdater {
 public:
  RecordUpdater();
  // `token` is "ID,secret", sent as login_token.
  explicit RecordUpdater(std::string token, dnspod::Options options = {});

  // Creates or modifies the AAAA record; true when either happened.
  base::Result<bool> UpsertAAAA(const base::Context& ctx, const std::string& zone,
                                const std::string& sub, const std::string& value) const;

  base::Result<bool> Upsert(const base::Context& ctx, const std::string& zone,
                            const std::string& sub, const std::string& type,
                            const std::string& value) const;

  // The first record named `sub` (any letter case) of that type; none when
  // the zone has no such record.
  base::Result<std::optional<dnspod::Record>> FindRecord(const base::Context& ctx,
                                                         const std::string& zone,
                                                         const std::string& sub,
                                                         const std::string& type) const;

  const dnspod::Client& api() const { return records_.api(); }

 private:
  dnspod::Records records_;
};

}  // namespace ddns
