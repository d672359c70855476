#include "platform/name_case.h"

namespace varnok::platform {

// No system table to ask: the file systems here tell letter case apart.
char16_t windowsNameUpperCase(char16_t unit) { return portableNameUpperCase(unit); }

}  // namespace varnok::platform
