#include "platform/name_case.h"

#include <windows.h>

#include <vector>

namespace varnok::platform {
namespace {

// The system's upper case of every UTF-16 unit, asked once: upper-casing
// without LCMAP_LINGUISTIC_CASING follows the file system's rules, and maps
// each unit to exactly one unit. Surrogates map to themselves.
std::vector<char16_t> systemTable() {
  std::vector<char16_t> table(0x10000);
  std::vector<wchar_t> units;
  units.reserve(table.size());
  for (size_t unit = 0; unit < table.size(); ++unit) {
    table[unit] = static_cast<char16_t>(unit);
    if (unit < 0xD800 || unit > 0xDFFF) units.push_back(static_cast<wchar_t>(unit));
  }
  std::vector<wchar_t> upper(units.size());
  const int size = static_cast<int>(units.size());
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, units.data(), size, upper.data(),
                    size, nullptr, nullptr, 0) != size) {
    // Never seen; the built-in table agrees with the system's.
    for (char16_t& entry : table) entry = portableNameUpperCase(entry);
    return table;
  }
  for (size_t i = 0; i < units.size(); ++i) {
    table[static_cast<size_t>(units[i])] = static_cast<char16_t>(upper[i]);
  }
  return table;
}

}  // namespace

char16_t windowsNameUpperCase(char16_t unit) {
  static const std::vector<char16_t> table = systemTable();
  return table[unit];
}

}  // namespace varnok::platform
