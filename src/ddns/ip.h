#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ddns {

// An IP address in 16 bytes. IPv4 addresses are held in their IPv4-mapped
// form (::ffff:a.b.c.d), so one test tells both apart from real IPv6.
using IP = std::array<std::uint8_t, 16>;

// IPv4 dotted form or IPv6 text form (an embedded dotted quad included).
// Zones ("%eth0"), brackets, prefixes and surrounding blanks are refused.
std::optional<IP> ParseIP(std::string_view text);

IP FromIPv4Bytes(const std::uint8_t bytes[4]);

// An IPv4 address or an IPv4-mapped IPv6 address.
bool IsIPv4(const IP& ip);

// RFC 5952 text: lower-case hexadecimal, leading zeros of each group dropped,
// the longest run of two or more zero groups (the first of equal runs)
// written as "::". Addresses that are really IPv4 come out dotted.
std::string FormatIP(const IP& ip);

}  // namespace ddns
