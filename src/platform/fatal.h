#pragma once

#include <string>

namespace platform {

// Shows a start-up error to the operator and ends the process with exit
// status 1 at once, without clean-up.
[[noreturn]] void Fatal(const std::string& title, const std::string& msg);

}  // namespace platform
