#pragma once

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

struct HostPort {
  std::string host;  // without brackets; may be empty (":port")
  std::string port;  // may be empty ("host:")
};

// "host:port", "[v6]:port" or ":port" into its parts. Failures read
// "address <text>: <why>", the way Go's net.SplitHostPort words them
// ("missing port in address", "too many colons in address", ...).
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace base
