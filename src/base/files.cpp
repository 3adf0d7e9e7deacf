/*
 * Holds the file helpers shared by both platforms: errno errors, which get kNotFound only for
 * ENOENT, MakeDirs with a default mode of 0700, and joining paths with the platform's separator.
 */
#include "base/files.h"

#include <cerrno>
#include <cstring>

#include "base/strings.h"

namespace base {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

}  // namespace

Error SystemError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  return Error(std::string(op) + " " + path + ": " + LowerFirst(std::strerror(err)), kind);
}

Status MakeDirs(const std::string& path) {
  return MakeDirs(path, 0700);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  // Either separator counts as already there, so JoinPath("a/", "b") gives "a/b" on both
  // platforms.
  if (out.back() != '/' && out.back() != kSeparator) out += kSeparator;
  out += b;
  return out;
}

}  // namespace base
