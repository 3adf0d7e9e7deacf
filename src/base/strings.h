#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Equal when the texts differ at most in the letter case of ASCII letters;
// other bytes must match exactly, whatever the locale.
inline bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Operating-system and library messages start with a capital; ours are
// lower case. Only an ASCII capital changes, whatever the locale.
std::string LowerFirst(std::string text);

struct HostPort {
  std::string host;  // without brackets; may be empty (":port")
  std::string port;  // may be empty ("host:")
};

// "host:port", "[v6]:port" or ":port" into its parts. Failures read
// "address <text>: <why>", the way Go's net.SplitHostPort words them
// ("missing port in address", "too many colons in address", ...).
Result<HostPort> SplitHostPort(std::string_view text);

// As SplitHostPort, for a dial or a listen, which needs a port: "host:"
// fails with "address <text>: missing port in address".
Result<HostPort> SplitHostPortNeedingPort(std::string_view text);

// A decimal number: one or more ASCII digits and nothing else (no sign, no
// space; leading zeros are fine) that fits in unsigned.
std::optional<unsigned> ParseDecimal(std::string_view text);

// Whether a port text may be 0, the listener's "any free port". A dial or
// a link needs a real port.
enum class PortZero {
  kRefused,
  kAllowed,
  // Also takes a minus sign before the zero digits ("-0"), as a reading of
  // the text as a signed number does.
  kAllowedSigned,
};

// A port: ParseDecimal's digits, at most 65535, 0 as `zero` says.
std::optional<std::uint16_t> ParsePort(std::string_view text, PortZero zero);

}  // namespace base
