#include <windows.h>

#include "platform/end_process.h"

namespace platform {

void EndProcessNow(int status) {
  // Not ExitProcess (which std::_Exit calls): it takes the loader's lock and
  // calls every library's detach code, so a thread stuck in a library, or
  // holding that lock, keeps the process alive. Seen under wine with a
  // thread stuck in the heap's lock while the proxy was taken down.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(status));
  for (;;) ::Sleep(INFINITE);
}

}  // namespace platform
