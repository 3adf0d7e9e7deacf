/*
 * Orders version texts: splitVersion trims the text, cuts a suffix at the first "-" or "+", and
 * reads leading dot-separated decimal numbers, and compareVersion compares those numbers and then
 * the suffixes.
 */
#include <charconv>

#include "updater/updater.h"

namespace updater {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A whole piece as a decimal 64-bit number, or nothing. Signs never reach
// here: they start the suffix.
std::optional<std::int64_t> ParseNumber(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, err] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  // A leftover character or a value beyond int64 makes the piece unparsable, as with "3rc" or a
  // 20-digit number.
  if (err != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

VersionParts splitVersion(std::string_view version) {
  VersionParts parts;
  std::string_view text = Trim(version);
  if (auto sep = text.find_first_of("-+"); sep != std::string_view::npos) {
    parts.suffix = std::string(text.substr(sep));
    text = text.substr(0, sep);
  }
  if (text.empty()) return parts;
  for (;;) {
    auto dot = text.find('.');
    // Parsing stops at the first piece that is not a whole number: "1.2.x.4" gives [1, 2], "v1.2"
    // gives none, and "1." gives [1].
    auto number = ParseNumber(Trim(text.substr(0, dot)));
    if (!number) break;
    parts.numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    text = text.substr(dot + 1);
  }
  return parts;
}

int compareVersion(std::string_view a, std::string_view b) {
  VersionParts pa = splitVersion(a);
  VersionParts pb = splitVersion(b);
  std::size_t n = std::max(pa.numbers.size(), pb.numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing numbers count as zero, so "1.2" and "1.2.0" compare equal.
    std::int64_t x = i < pa.numbers.size() ? pa.numbers[i] : 0;
    std::int64_t y = i < pb.numbers.size() ? pb.numbers[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  // A release outranks its own pre-releases and builds.
  if (pa.suffix.empty() && pb.suffix.empty()) return 0;
  if (pa.suffix.empty()) return 1;
  if (pb.suffix.empty()) return -1;
  // Suffixes compare byte by byte, so "-rc10" sorts below "-rc9".
  int c = pa.suffix.compare(pb.suffix);
  return c == 0 ? 0 : (c > 0 ? 1 : -1);
}

}  // namespace updater
