/*
 * Converts address text to the 16-byte IP and back. ParseIP routes text without ':' to ParseIPv4
 * and stores the result in IPv4-mapped form through FromIPv4Bytes; other text goes to ParseIPv6.
 * IsIPv4 checks the 12-byte mapped prefix, and FormatIP uses it to choose between dotted output
 * and compressed hexadecimal.
 */
#include "ddns/ip.h"

#include <cstdio>

namespace ddns {
namespace {

// Ten zero bytes and then two 0xff bytes: the ::ffff: prefix.
constexpr std::uint8_t kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Returns -1 for any character that is not a hex digit; callers test for >= 0.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four decimal octets; leading zeros are refused because some parsers read
// them as octal and would see a different address.
bool ParseIPv4(std::string_view text, std::uint8_t out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text[0] != '.') return false;
      text.remove_prefix(1);
    }
    size_t digits = 0;
    int value = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
      value = value * 10 + (text[digits] - '0');
      // Fails on a fourth digit or on a value above 255, so "256" and "1000" are refused here and
      // value cannot grow large.
      if (++digits > 3 || value > 255) return false;
    }
    // A lone "0" is accepted; "01" is refused.
    if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
    out[part] = static_cast<std::uint8_t>(value);
    text.remove_prefix(digits);
  }
  // Leftover text fails, so for "1.2.3.4.5" the ".5" left over makes the parse fail.
  return text.empty();
}

bool ParseIPv6(std::string_view text, IP& ip) {
  // Zeroed first, so bytes that no group writes stay zero.
  ip.fill(0);
  int ellipsis = -1;  // byte index where "::" stands
  int i = 0;
  // A leading "::" is handled here because the loop expects a group first; "::" alone parses as
  // the all-zero address.
  if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
    ellipsis = 0;
    text.remove_prefix(2);
    if (text.empty()) return true;
  }
  while (i < 16) {
    size_t digits = 0;
    unsigned value = 0;
    while (digits < text.size() && HexDigit(text[digits]) >= 0) {
      value = value * 16 + static_cast<unsigned>(HexDigit(text[digits]));
      ++digits;
    }
    if (digits == 0) return false;
    // The dotted-quad check comes before the four-digit limit, because the quad's first octet was
    // just read as hex digits.
    if (digits < text.size() && text[digits] == '.') {
      // A trailing dotted quad fills the last four bytes.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return false;
      std::uint8_t v4[4];
      // The quad is parsed again in decimal from the start of the current group.
      if (!ParseIPv4(text, v4)) return false;
      for (int k = 0; k < 4; ++k) ip[i + k] = v4[k];
      i += 4;
      text = {};
      break;
    }
    if (digits > 4) return false;
    ip[i] = static_cast<std::uint8_t>(value >> 8);
    ip[i + 1] = static_cast<std::uint8_t>(value);
    i += 2;
    text.remove_prefix(digits);
    if (text.empty()) break;
    // A single trailing colon, as in "1:", is refused.
    if (text[0] != ':' || text.size() == 1) return false;
    text.remove_prefix(1);
    if (text[0] == ':') {
      // A second "::" is refused.
      if (ellipsis >= 0) return false;
      ellipsis = i;
      text.remove_prefix(1);
      if (text.empty()) break;
    }
  }
  if (!text.empty()) return false;
  if (i < 16) {
    if (ellipsis < 0) return false;
    int tail = i - ellipsis;
    // The tail is copied to the end, highest byte first, because the two ranges can overlap. For
    // "1::2", ellipsis is 2 and i is 4, so tail is 2: bytes 2–3 move to 14–15, and bytes 2–13 are
    // zeroed.
    for (int k = tail - 1; k >= 0; --k) ip[16 - tail + k] = ip[ellipsis + k];
    for (int k = ellipsis; k < 16 - tail; ++k) ip[k] = 0;
  } else if (ellipsis >= 0) {
    // For example, "1:2:3:4::5:6:7:8" fills all 16 bytes and still has "::", so it is refused.
    return false;  // "::" must stand for at least one group
  }
  return true;
}

}  // namespace

IP FromIPv4Bytes(const std::uint8_t bytes[4]) {
  IP ip{};
  for (int k = 0; k < 12; ++k) ip[k] = kV4MappedPrefix[k];
  for (int k = 0; k < 4; ++k) ip[12 + k] = bytes[k];
  return ip;
}

std::optional<IP> ParseIP(std::string_view text) {
  std::uint8_t v4[4];
  if (text.find(':') == std::string_view::npos) {
    if (!ParseIPv4(text, v4)) return std::nullopt;
    return FromIPv4Bytes(v4);
  }
  IP ip;
  if (!ParseIPv6(text, ip)) return std::nullopt;
  return ip;
}

// A mapped IPv6 address and a parsed dotted address cannot be told apart here.
bool IsIPv4(const IP& ip) {
  for (int k = 0; k < 12; ++k)
    if (ip[k] != kV4MappedPrefix[k]) return false;
  return true;
}

std::string FormatIP(const IP& ip) {
  char buf[64];
  if (IsIPv4(ip)) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", ip[12], ip[13], ip[14], ip[15]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned{ip[2 * g]} << 8) | ip[2 * g + 1];
  // Finds the longest run of zero groups; the strict > keeps the first of several equal runs.
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  // A single zero group is written as "0", not "::".
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int g = 0; g < 8; ++g) {
    // For 2001:db8:0:0:1:0:0:1 the runs at groups 2 and 5 both have length 2; the first is kept,
    // giving "2001:db8::1:0:0:1".
    if (g == bestStart) {
      out += "::";
      g += bestLen - 1;
      continue;
    }
    // No separator is added right after "::", whose trailing colon already serves.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

}  // namespace ddns
