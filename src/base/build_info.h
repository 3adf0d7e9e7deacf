#pragma once

// Fixed when the program is built. Defined in one generated file, so that a
// build for another version recompiles only that file.
namespace base {
extern const char* const kVersion;
extern const char* const kUpdateBase;
}  // namespace base
