#include "base/strings.h"

namespace base {

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Error("address " + std::string(text) + ": " + std::string(why));
  };
  // The port starts after the last colon.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort out;
  size_t noOpenFrom = 0, noCloseFrom = 0;
  if (text.front() == '[') {
    // The first ']' must stand just before the last ':'.
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      return fail(text[close + 1] == ':' ? "too many colons in address"
                                         : "missing port in address");
    }
    out.host = std::string(text.substr(1, close - 1));
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (text.find('[', noOpenFrom) != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (text.find(']', noCloseFrom) != std::string_view::npos)
    return fail("unexpected ']' in address");
  out.port = std::string(text.substr(colon + 1));
  return out;
}

}  // namespace base
