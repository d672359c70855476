// setenv and unsetenv over the C library's _putenv_s, for test code shared
// with the POSIX build. Included into every Windows test file by the build.
#pragma once

#include <stdlib.h>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != nullptr) return 0;
  return _putenv_s(name, value);
}

// An empty value removes the variable in _putenv_s.
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
