#include "ddns/record_updater.h"

#include <utility>

namespace ddns {
namespace {

constexpr int kTtl = 600;

// The list is "list" in these texts, the changes go by their action names;
// a failed exchange reads as the HTTP client words it.
std::string Short(const std::string& action) {
  return action == "Record.List" ? "list" : action;
}

constexpr dnspod::Wording kWording{
    [](const std::string&, const base::Error& error) { return error; },
    [](const std::string& action, const base::Error& decodeError, const std::string& body) {
      return "parse " + Short(action) + " resp: " + decodeError.message() + " (body=" + body + ")";
    },
    [](const std::string& action, const dnspod::Status& status) {
      return "dnspod " + Short(action) + ": " + status.message;
    },
};

}  // namespace

RecordUpdater::RecordUpdater() : records_(dnspod::Client(), kWording) {}

RecordUpdater::RecordUpdater(std::string token, dnspod::Options options)
    : records_(dnspod::Client(std::move(token), std::move(options)), kWording) {}

base::Result<std::optional<dnspod::Record>> RecordUpdater::FindRecord(
    const base::Context& ctx, const std::string& zone, const std::string& sub,
    const std::string& type) const {
  auto found = records_.FindRecords(ctx, dnspod::Domain{"", zone}, sub, type);
  if (!found.ok()) return found.error();
  if (found->empty()) return std::optional<dnspod::Record>();
  return std::optional<dnspod::Record>(std::move(found->front()));
}

base::Result<bool> RecordUpdater::Upsert(const base::Context& ctx, const std::string& zone,
                                         const std::string& sub, const std::string& type,
                                         const std::string& value) const {
  if (zone.empty() || sub.empty()) return base::Error("zone and sub_domain are required");
  auto found = FindRecord(ctx, zone, sub, type);
  if (!found.ok()) return found.error();
  const auto& existing = *found;
  // Byte for byte: a value that differs only in letter case is rewritten.
  if (existing && existing->value == value) return false;

  // The zone goes by its name: the DDNS settings hold no id.
  const dnspod::Domain byName{"", zone};
  const dnspod::RecordSpec record{sub, type, value, dnspod::kDefaultLine, kTtl};
  if (existing) {
    if (auto st = records_.ModifyRecord(ctx, byName, existing->id, record); !st.ok())
      return st.error();
  } else {
    if (auto id = records_.CreateRecord(ctx, byName, record); !id.ok()) return id.error();
  }
  return true;
}

base::Result<bool> RecordUpdater::UpsertAAAA(const base::Context& ctx, const std::string& zone,
                                             const std::string& sub,
                                             const std::string& value) const {
  return Upsert(ctx, zone, sub, "AAAA", value);
}

}  // namespace ddns
