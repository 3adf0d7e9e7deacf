/*
 * Ends the process through std::_Exit, skipping exit handlers and destructors.
 */
#include <cstdlib>

#include "platform/end_process.h"

namespace platform {

void EndProcessNow(int status) {
  std::_Exit(status);
}

}  // namespace platform
