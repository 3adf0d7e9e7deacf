/*
 * Moves a configured setup from an earlier install into the current location when the current
 * config file is not configured. isConfigured judges a config only by its size in bytes.
 * MigrateConfigFromOldInstall tries the candidate folders in order and copies the first usable
 * config, then that folder's data directory if it has one. copyFile writes each file owner-only
 * and creates its parent folders, and CopyTree walks directories in name order by recursion.
 */
#include "desktop/migrate.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/unicode.h"

namespace desktop {
namespace fs = std::filesystem;

namespace {

// A config counts as configured only when it is strictly larger than this many bytes.
constexpr std::uintmax_t kDefaultsOnlySize = 280;

std::string ParentOf(const std::string& path) {
  return base::PathToUtf8(base::PathFromUtf8(path).parent_path());
}

// Entries of one folder in lexical order, each folder followed by its own
// contents, as the walk must visit them.
base::Status CopyTree(const fs::path& src, const fs::path& dst) {
  // The target folder is made even if the source then turns out to be empty.
  if (auto made = base::MakeDirs(dst.string()); !made.ok()) return made;
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(src, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  // Sorting the gathered entries gives the same copy order on every run, whatever order the
  // directory listing used.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& entry : entries) {
    std::error_code statError;
    // A link is never walked into: one pointing back up the tree, or out of
    // it, would copy far more than the old install's data.
    bool isDir = entry.symlink_status(statError).type() == fs::file_type::directory;
    if (statError) continue;  // unreadable entries are skipped
    fs::path target = dst / entry.path().filename();
    base::Status status = isDir
                              ? CopyTree(entry.path(), target)
                              : copyFile(base::PathToUtf8(entry.path()), base::PathToUtf8(target));
    if (!status.ok()) return status;
  }
  return base::Ok();
}

}  // namespace

bool isConfigured(const std::string& cfgPath) {
  std::error_code ec;
  auto size = fs::file_size(base::PathFromUtf8(cfgPath), ec);
  // A missing or unreadable file counts as not configured. 280 bytes gives false, and 281 gives
  // true.
  return !ec && size > kDefaultsOnlySize;
}

base::Status copyFile(const std::string& src, const std::string& dst) {
  auto content = base::ReadFile(src);
  if (!content.ok()) return content.error();
  std::string dir = ParentOf(dst);
  // A bare file name has no parent folder, so nothing needs to be created for it.
  if (!dir.empty()) {
    if (auto made = base::MakeDirs(dir); !made.ok()) return made;
  }
  return base::WriteFileOwnerOnly(dst, *content);
}

base::Status copyDir(const std::string& src, const std::string& dst) {
  std::error_code ec;
  if (!fs::is_directory(base::PathFromUtf8(src), ec))
    return base::SystemError("open", src, ENOTDIR);
  return CopyTree(base::PathFromUtf8(src), base::PathFromUtf8(dst));
}

std::string MigrateConfigFromOldInstall(const std::string& currentCfgPath,
                                        const std::string& currentDataDir,
                                        const std::vector<std::string>& candidates) {
  // An empty result means no migration took place: either the current config is already set up or
  // no candidate worked.
  if (isConfigured(currentCfgPath)) return "";
  const std::string currentFolder = ParentOf(currentCfgPath);
  const std::string fileName = base::PathToUtf8(base::PathFromUtf8(currentCfgPath).filename());
  for (const auto& candidate : candidates) {
    // The current install's own folder is never copied onto itself.
    if (candidate.empty() || candidate == currentFolder) continue;
    std::string oldCfg = base::JoinPath(candidate, fileName);
    // A candidate whose config is too small, or whose copy fails, is passed over for the next one.
    if (!isConfigured(oldCfg) || !copyFile(oldCfg, currentCfgPath).ok()) continue;
    std::string oldData = base::JoinPath(candidate, "data");
    std::error_code ec;
    // The data copy's outcome does not change the result: a candidate counts once its config has
    // been copied.
    if (fs::is_directory(base::PathFromUtf8(oldData), ec)) (void)copyDir(oldData, currentDataDir);
    return candidate;
  }
  return "";
}

}  // namespace desktop
