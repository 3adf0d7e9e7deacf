#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// The running executable's full path.
base::Result<std::string> executablePath();

// The folder that holds the running executable.
base::Result<std::string> executableDir();

}  // namespace platform
