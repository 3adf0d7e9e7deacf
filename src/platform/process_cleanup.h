#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/instance_guard.h"

// Clearing away earlier copies of the program that hold the single-instance
// guard but no longer answer.
namespace platform {

// Ends the other processes of this program, never `exceptPid`, together
// with their children, and returns how many processes ended.
// Windows: every process of `identity.imageName` (taskkill /F /T).
// Linux: processes of this same executable file, owned by this user, that
// hold the guard's lock; SIGTERM first, SIGKILL after a grace period.
base::Result<int> KillZombieProcesses(const InstanceIdentity& identity, long exceptPid);

// The id of the calling process.
long CurrentProcessId();

// Splits a command text at blanks outside double quotes; quotes are dropped.
std::vector<std::string> parseTaskkillArgs(std::string_view s);

// The six taskkill arguments that end `name` except `exceptPid`.
std::vector<std::string> taskkillArgs(const std::string& name, long exceptPid);

// Reads taskkill's combined output (raw bytes, whatever the console code
// page): the count of processes ended, none when it found nothing to end,
// or "taskkill: <runError>: <output>".
base::Result<int> readTaskkillOutcome(bool runSucceeded, const std::string& runError,
                                      std::string_view output);

}  // namespace platform
