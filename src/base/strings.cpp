/*
 * Text helpers for addresses and numbers. SplitHostPort follows Go's net.SplitHostPort rules and
 * wording, SplitHostPortNeedingPort adds the port requirement, and ParsePort builds on
 * ParseDecimal with a caller-chosen rule for port 0.
 */
#include "base/strings.h"

#include <charconv>

namespace base {

std::string LowerFirst(std::string text) {
  // Adding 32 turns an ASCII capital into its lower-case letter.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error("address " + std::string(text) + ": " + std::string(why));
  };
  // The port starts after the last colon.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  // text is not empty here, since a colon was found.
  if (text.front() == '[') {
    // The first ']' must stand just before the last ':'.
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    // "[::1]:80" gives host "::1" and port "80"; "[::1]x:80" fails with a missing port, and
    // "[::1]::80" with too many colons.
    if (close + 1 != colon) {
      return fail(text[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    out.host = std::string(text.substr(1, close - 1));
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    // A bare IPv6 address such as "::1:80" is refused, because its host part still holds a colon.
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  // After a bracketed host, no other bracket may appear; a plain host may hold none at all, so
  // "a]:80" fails.
  if (text.find('[', noOpenFrom) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (text.find(']', noCloseFrom) != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = std::string(text.substr(colon + 1));
  return out;
}

Result<HostPort> SplitHostPortNeedingPort(std::string_view text) {
  auto parts = SplitHostPort(text);
  if (!parts.ok()) return parts.error();
  if (parts->port.empty())
    return Error("address " + std::string(text) + ": missing port in address");
  return parts;
}

std::optional<unsigned> ParseDecimal(std::string_view text) {
  unsigned value = 0;
  const char* last = text.data() + text.size();
  // from_chars with an unsigned target accepts no sign or leading space; an empty text or one that
  // overflows fails, so "0080" gives 80 while "+1" and "" give nothing.
  auto [end, ec] = std::from_chars(text.data(), last, value);
  if (ec != std::errc() || end != last) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> ParsePort(std::string_view text, PortZero zero) {
  // "-0" and "-000" give 0, but a lone "-" does not, because of the size check.
  if (zero == PortZero::kAllowedSigned && text.size() > 1 && text.front() == '-' &&
      text.find_first_not_of('0', 1) == std::string_view::npos)
    return 0;
  auto value = ParseDecimal(text);
  // "65536" is refused; "0" is refused only under kRefused.
  if (!value || *value > 65535 || (*value == 0 && zero == PortZero::kRefused)) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace base
