/*
 * Reads the executable's path from the /proc/self/exe link, which Linux provides; the folder is
 * that path's parent.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/executable_dir.h"

namespace platform {

base::Result<std::string> executablePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The error names the link that could not be read.
  if (ec) return base::Error("readlink /proc/self/exe: " + ec.message());
  return exe.string();
}

base::Result<std::string> executableDir() {
  auto exe = executablePath();
  if (!exe.ok()) return exe.error();
  return std::filesystem::path(*exe).parent_path().string();
}

}  // namespace platform
