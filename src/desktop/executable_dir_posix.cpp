/*
 * Reads the /proc/self/exe link to find the running executable and returns the folder that holds
 * it, or the error the read gave.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/executable_dir.h"

namespace desktop {

base::Result<std::string> executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Error("readlink /proc/self/exe: " + ec.message());
  return exe.parent_path().string();
}

}  // namespace desktop
