#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace hy2 {

using ResetSecret = std::array<uint8_t, 32>;

// The secret in `path`, created with owner-only permission when the file is
// missing or does not hold a secret. Empty path: a fresh random secret.
base::Result<ResetSecret> LoadOrCreateResetSecret(const std::string& path);

}  // namespace hy2
