#pragma once

#include <chrono>
#include <string>

namespace testsupport {

// Blocks until `path` exists (created or renamed into place). False only
// when that does not happen within `limit`, which is there to end a hang,
// not to time the work being waited for.
bool WaitForFile(const std::string& path,
                 std::chrono::milliseconds limit = std::chrono::minutes(2));

}  // namespace testsupport
