#pragma once

// Ending the process at once, from any thread.

namespace platform {

// Ends the process with `status` without running destructors, exit handlers
// or (on Windows) the libraries' detach notifications, and without flushing
// stdio: callers flush what they wrote. Threads still running end with it,
// and no lock one of them holds (the loader's, the heap's, a stream's) can
// keep the process alive.
[[noreturn]] void EndProcessNow(int status);

}  // namespace platform
