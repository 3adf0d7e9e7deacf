/*
 * Converts between Time and RFC 3339 or HTTP-date text. Format splits a time into whole seconds
 * and a nanosecond fraction, breaks the seconds down in UTC or the local zone, then appends the
 * trimmed fraction and a "Z" or ±hh:mm offset; the zero Time is written as a fixed text.
 * ParseRfc3339 reads fixed-width fields by hand, turns the date into days with DaysFromCivil and
 * maps the zero text back to kZeroTime. ParseHttpDate checks the fixed HTTP layout, then parses an
 * equivalent RFC 3339 text.
 */
#include "base/time.h"

#include <cstdio>
#include <ctime>

namespace base {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 for a proleptic Gregorian date (H. Hinnant's method).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day ends the year. For 1970-01-01: y becomes 1969,
  // era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void BrokenDownUtc(std::time_t tt, std::tm& tm) {
#ifdef _WIN32
  gmtime_s(&tm, &tt);
#else
  gmtime_r(&tt, &tm);
#endif
}

// Fills the local broken-down time and returns the zone's offset in seconds.
long LocalTime(std::time_t tt, std::tm& tm) {
#ifdef _WIN32
  localtime_s(&tm, &tt);
  std::tm copy = tm;
  // On Windows the offset is the local broken-down time read back as if it were UTC, minus the
  // true time: local 02:00 at 00:00 UTC gives 7200.
  return static_cast<long>(_mkgmtime(&copy) - tt);
#else
  localtime_r(&tt, &tm);
  return tm.tm_gmtoff;
#endif
}

std::string Format(Time t, bool utc) {
  if (IsZero(t)) return std::string(kZeroText);
  auto since = t.time_since_epoch();
  // floor keeps the fraction non-negative before 1970: -0.5 s becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<seconds>(since);
  long long frac = std::chrono::duration_cast<nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  long offset = 0;
  if (utc) {
    BrokenDownUtc(tt, tm);
  } else {
    offset = LocalTime(tt, tm);
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%09lld", frac);
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // A zero offset is written as "Z", even in local mode.
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // An offset of -19800 gives 19800/3600 = 5 and (19800/60)%60 = 30, that is "-05:30".
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return out + buf;
}

// Reads exactly `count` digits; pos moves only when all of them are digits.
bool ReadDigits(std::string_view text, size_t& pos, size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool Expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatRfc3339(Time t) {
  return Format(t, false);
}
std::string FormatRfc3339Utc(Time t) {
  return Format(t, true);
}

Result<Time> ParseRfc3339(std::string_view text) {
  Error bad("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, pos, 4, year) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, month) || !Expect(text, pos, '-') ||
      !ReadDigits(text, pos, 2, day) || !(Expect(text, pos, 'T') || Expect(text, pos, 't')) ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second))
    return bad;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return bad;
  long long frac = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are still scanned so the count can be checked, but they are not
      // added.
      if (pos - start < 9) frac = frac * 10 + (text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    if (digits == 0 || digits > 9) return bad;
    // Scales the fraction to nanoseconds: ".5" becomes 500000000.
    for (size_t i = digits; i < 9; ++i) frac *= 10;
  }
  long long offset = 0;
  if (Expect(text, pos, 'Z') || Expect(text, pos, 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!ReadDigits(text, pos, 2, oh) || !Expect(text, pos, ':') || !ReadDigits(text, pos, 2, om))
      return bad;
    offset = sign * (oh * 3600LL + om * 60LL);
  } else {
    return bad;
  }
  if (pos != text.size()) return bad;

  long long days = DaysFromCivil(year, month, day);
  // The offset is subtracted to reach UTC, so "10:00:00+02:00" stands for 08:00:00 UTC.
  long long secs = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  // Midnight of 0001-01-01 with no fraction and a zero offset ("Z", "+00:00" or "-00:00") maps to
  // kZeroTime, since it lies outside the range checked next.
  if (year == 1 && month == 1 && day == 1 && secs + offset == DaysFromCivil(1, 1, 1) * 86400 &&
      frac == 0 && offset == 0)
    return kZeroTime;
  // A nanosecond clock holds roughly the years 1678 to 2261.
  constexpr long long kLimit = 9'200'000'000LL;
  if (secs <= -kLimit || secs >= kLimit) {
    return Error("parsing time \"" + std::string(text) + "\": year out of range");
  }
  return Time(std::chrono::duration_cast<Time::duration>(seconds(secs) + nanoseconds(frac)));
}

Result<Time> ParseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  Error bad("parsing HTTP date \"" + std::string(text) + "\": not an HTTP date");
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed width, 29 characters.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") return bad;
  size_t pos = 5;
  int day, year, hour, minute, second;
  if (!ReadDigits(text, pos, 2, day) || !Expect(text, pos, ' ')) return bad;
  size_t month = kMonths.find(text.substr(pos, 3));
  // A match must start at a multiple of 3, so a straddling text such as "anF" is refused; "Nov"
  // sits at 30 and gives month 30/3+1 = 11.
  if (month == std::string_view::npos || month % 3 != 0) return bad;
  pos += 3;
  if (!Expect(text, pos, ' ') || !ReadDigits(text, pos, 4, year) || !Expect(text, pos, ' ') ||
      !ReadDigits(text, pos, 2, hour) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, minute) || !Expect(text, pos, ':') ||
      !ReadDigits(text, pos, 2, second))
    return bad;
  char iso[32];
  // The fields are rebuilt as "1994-11-06T08:49:37Z", so date ranges and the year limit are
  // checked in one place.
  std::snprintf(iso, sizeof iso, "%04d-%02zu-%02dT%02d:%02d:%02dZ", year, month / 3 + 1, day, hour,
                minute, second);
  auto parsed = ParseRfc3339(iso);
  // Any failure is reported in HTTP-date wording.
  if (!parsed.ok()) return bad;
  return parsed;
}

}  // namespace base
