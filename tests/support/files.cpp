/*
 * Thin wrappers that turn UTF-8 path text into a native path with base::PathFromUtf8 before
 * passing it to fstream or std::filesystem, plus a permission check that reports through gtest
 * assertions.
 */
#include "support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unicode.h"

namespace testsupport {
namespace fs = std::filesystem;

std::string ReadText(const std::string& path) {
  // Binary mode keeps Windows from rewriting line endings, so the bytes come back exactly as
  // stored.
  std::ifstream in(base::PathFromUtf8(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, std::string_view text) {
  std::ofstream out(base::PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out << text;
}

bool Exists(const std::string& path) {
  return fs::exists(base::PathFromUtf8(path));
}

bool IsDirectory(const std::string& path) {
  return fs::is_directory(base::PathFromUtf8(path));
}

bool IsRegularFile(const std::string& path) {
  return fs::is_regular_file(base::PathFromUtf8(path));
}

void MakeDirs(const std::string& path) {
  fs::create_directories(base::PathFromUtf8(path));
}

void RemoveAll(const std::string& path) {
  fs::remove_all(base::PathFromUtf8(path));
}

testing::AssertionResult HasMode(const std::string& path, unsigned mode) {
#ifdef _WIN32
  (void)mode;
  if (Exists(path)) return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << " does not exist";
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return testing::AssertionFailure() << path << " is missing";
  // Only the permission bits count: a regular file with st_mode 0100600 gives 0600.
  unsigned bits = st.st_mode & 0777;
  if (bits == mode) return testing::AssertionSuccess();
  // std::oct stays set on the stream, so the wanted mode is printed in octal as well.
  return testing::AssertionFailure()
         << path << " has mode 0" << std::oct << bits << ", want 0" << mode;
#endif
}

}  // namespace testsupport
