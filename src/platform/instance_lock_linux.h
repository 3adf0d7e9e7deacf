#pragma once

#include <string>

#include "platform/instance_guard.h"

namespace platform {

// The file whose exclusive lock marks the running instance: in the user's
// runtime folder, else in the fallback folder.
std::string LockFilePath(const InstanceIdentity& identity);

}  // namespace platform
