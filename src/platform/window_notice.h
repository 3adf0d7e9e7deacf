#pragma once

#include <string>

namespace platform {

// Passes `line` to the notice sink the first time it is called in the
// process; later calls do nothing.
void windowNoticeOnce(const std::string& line);

}  // namespace platform
