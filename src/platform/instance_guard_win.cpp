#include <memory>
#include <mutex>

#include "platform/instance_guard.h"
#include "platform/win_text.h"

namespace platform {

base::Result<SingleInstance> AcquireSingleInstance(const InstanceIdentity& identity) {
  if (identity.guardName.find('\0') != std::string::npos) {
    return base::Error("mutex name " + identity.guardName.substr(0, identity.guardName.find('\0')) +
                           ": contains a zero character",
                       base::ErrorKind::kInvalidArgument);
  }
  // No "Global\" or "Local\" prefix: the name lives in this logon
  // session's namespace, so other users' sessions never see it.
  std::wstring name = win::Widen(identity.guardName);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD err = GetLastError();
  if (mutex == nullptr) return base::Error("CreateMutexW: " + win::ErrorText(err));
  if (err == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return SingleInstance{nullptr, true};
  }
  auto once = std::make_shared<std::once_flag>();
  return SingleInstance{[mutex, once] { std::call_once(*once, [mutex] { CloseHandle(mutex); }); },
                        false};
}

}  // namespace platform
