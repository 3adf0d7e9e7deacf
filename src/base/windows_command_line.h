#pragma once

#include <string>
#include <vector>

namespace base {

// Joins arguments into one Windows command line that the usual C runtime
// parsing splits back into the same arguments.
std::string WindowsCommandLine(const std::vector<std::string>& args);

}  // namespace base
