#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

// One instance of the program per user session, and the hand-over to the
// instance that already runs.
namespace platform {

// What names this program's guard on either platform.
struct InstanceIdentity {
  std::string guardName;  // the named mutex on Windows, the lock file's name on Linux
  std::string imageName;  // the executable image that taskkill looks for (Windows)
  // Linux: the lock lives in $XDG_RUNTIME_DIR, or here when the user has none.
  std::string fallbackDir;
};

struct SingleInstance {
  // Gives the guard up; empty when it is not held.
  std::function<void()> release;
  bool alreadyRunning = false;
};

// Takes the guard. Another holder gives {empty, true}; a platform failure an
// error (the program then runs without a guard).
base::Result<SingleInstance> AcquireSingleInstance(const InstanceIdentity& identity);

// True when a dashboard answers GET /api/state at `addr` within one second
// with the "X-App" header equal to `tag`, byte for byte, whatever its status.
bool ProbeExisting(const std::string& addr, const std::string& tag);

// The platform steps of the start-up's single-instance stage, so that the
// decision between them can be tested on its own.
struct InstanceSteps {
  std::function<base::Result<SingleInstance>()> acquire;
  std::function<bool()> probeExisting;
  std::function<base::Result<int>()> killZombies;
  std::function<void()> showExisting;  // focus the running one's window, else open one
  std::function<void(std::chrono::milliseconds)> pause;
};

struct InstanceOutcome {
  enum class Kind {
    kRun,       // go on starting; `release` is set when the guard is held
    kHandOver,  // another instance answers: end with status 0
    kFatal,     // end through the fatal box with `fatalText`
  };
  Kind kind = Kind::kRun;
  std::function<void()> release;
  std::string fatalText;
};

// Takes the guard, hands over to a healthy running instance (showing its
// window unless `noOpen`), or clears away a dead holder and tries once more.
InstanceOutcome SettleSingleInstance(const InstanceSteps& steps, bool noOpen);

}  // namespace platform
