#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Wall-clock instants. The zero time ("0001-01-01T00:00:00Z") lies outside
// what a nanosecond clock can hold, so it is a sentinel of its own.
using Time = std::chrono::system_clock::time_point;
inline constexpr Time kZeroTime = Time::min();

inline bool IsZero(Time t) {
  return t == kZeroTime;
}
inline Time Now() {
  return std::chrono::system_clock::now();
}

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and the
// local zone offset, or "Z" where the local zone is UTC.
std::string FormatRfc3339(Time t);

// The same in UTC, always ending in "Z".
std::string FormatRfc3339Utc(Time t);

// Accepts an optional fraction of up to nine digits and "Z" or an offset.
Result<Time> ParseRfc3339(std::string_view text);

// An HTTP date in its preferred form, "Sun, 06 Nov 1994 08:49:37 GMT".
Result<Time> ParseHttpDate(std::string_view text);

}  // namespace base
