#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace desktop {

// Copies config.json (and the "data" folder beside it) from the first older
// install folder that holds real settings, unless the current file already
// does. Returns the folder copied from, or "" when nothing was copied.
// Never fails: every problem just moves on to the next candidate.
std::string MigrateConfigFromOldInstall(const std::string& currentCfgPath,
                                        const std::string& currentDataDir,
                                        const std::vector<std::string>& candidates);

// A settings file counts as real once it is larger than the defaults alone.
bool isConfigured(const std::string& cfgPath);

// Copies the tree under src into dst (folders 0700, files 0600), stopping at
// the first failure; files already in dst are overwritten, others stay.
base::Status copyDir(const std::string& src, const std::string& dst);

// Copies one file, creating dst's folder as needed.
base::Status copyFile(const std::string& src, const std::string& dst);

}  // namespace desktop
