#pragma once

#include <cstdlib>
#include <ctime>

namespace testsupport {

// Setting the process environment the way each C library spells it.
inline void SetEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  setenv(name, value, 1);
#endif
}

// On Windows an empty value removes the variable.
inline void UnsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// Local time computed in a fixed zone, for golden texts; pass nullptr to
// return to the machine's zone.
inline void SetTimeZone(const char* zone) {
  if (zone == nullptr) {
    UnsetEnv("TZ");
  } else {
    SetEnv("TZ", zone);
  }
#ifdef _WIN32
  _tzset();
#else
  tzset();
#endif
}

}  // namespace testsupport
