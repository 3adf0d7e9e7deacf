#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

// The JSON rules every stored file and API answer follows: keys written in
// declaration order, "<", ">" and "&" escaped, two-space or compact output;
// reading matches keys exactly or else case-insensitively, leaves a field
// alone for an absent key or null, ignores unknown keys and refuses wrong
// types and trailing data.
namespace base::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Parses exactly one JSON value; an empty text or trailing data is an error.
Result<Json> Parse(std::string_view text);

// Parses one JSON object; any other JSON value is an error naming `record`.
Result<Json> ParseObject(std::string_view text, std::string_view record);

std::string DumpIndented(const OrderedJson& value);
std::string DumpCompact(const OrderedJson& value);

// Name of a JSON value's type as decoding errors show it ("number", ...).
std::string TypeName(const Json& value);

// Finds `key` exactly, or else the first key equal to it without regard to
// ASCII letter case; nullptr when absent.
const Json* FindKey(const Json& object, std::string_view key);

// Decodes fields of one JSON object into a record. The first failure is
// kept and later fields are skipped.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string record)
      : object_(object), record_(std::move(record)) {}

  ObjectReader& Field(std::string_view key, std::string& out);
  ObjectReader& Field(std::string_view key, bool& out);
  ObjectReader& Field(std::string_view key, Time& out);
  ObjectReader& Field(std::string_view key, std::vector<std::string>& out);
  template <typename Int>
  requires(std::is_integral_v<Int> &&
           !std::is_same_v<Int, bool>) ObjectReader& Field(std::string_view key, Int& out) {
    return Custom(key, "integer", [&](const Json& v) -> Status {
      if (!v.is_number_integer()) return TypeError(key, v, "integer");
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
          return TypeError(key, v, "integer");
        out = static_cast<Int>(u);
        return Ok();
      }
      auto s = v.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) >
                        static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
        return TypeError(key, v, "integer");
      out = static_cast<Int>(s);
      return Ok();
    });
  }

  // Runs `decode` on the value when the key is present and not null.
  ObjectReader& Custom(std::string_view key, std::string_view expected,
                       const std::function<Status(const Json&)>& decode);

  Status status() const { return status_; }

  Error TypeError(std::string_view key, const Json& value, std::string_view expected) const;

 private:
  const Json& object_;
  std::string record_;
  Status status_;
};

}  // namespace base::json
