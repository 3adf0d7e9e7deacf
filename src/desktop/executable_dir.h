#pragma once

#include <string>

#include "base/error.h"

namespace desktop {

// The folder that holds the running executable.
base::Result<std::string> executableDir();

}  // namespace desktop
