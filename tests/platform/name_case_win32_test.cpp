// The built-in upper-case table against the system's own comparison of file
// names: the planner's tests, which run elsewhere, rely on that table.
#include "platform/name_case.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace varnok::platform {
namespace {

// Both lengths are given as 1, so neither unit needs a terminator. TRUE asks for a comparison
// without regard to case; a failed call returns 0, which is not CSTR_EQUAL and so counts as
// different.
bool systemTakesForSame(wchar_t a, wchar_t b) {
  return CompareStringOrdinal(&a, 1, &b, 1, TRUE) == CSTR_EQUAL;
}

TEST(NameCaseWin32, SystemAndBuiltInTableAgreeOnEveryUnit) {
  int differences = 0;
  // The counter is wider than char16_t, which would wrap from 0xFFFF to 0 and never end the loop.
  for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
    const auto u = static_cast<char16_t>(unit);
    const char16_t portable = portableNameUpperCase(u);
    if (windowsNameUpperCase(u) != portable ||
        !systemTakesForSame(static_cast<wchar_t>(u), static_cast<wchar_t>(portable))) {
      ADD_FAILURE() << std::hex << "U+" << unit << ": system "
                    << static_cast<unsigned>(windowsNameUpperCase(u)) << ", built-in "
                    << static_cast<unsigned>(portable);
      // ADD_FAILURE lets the loop go on, so a badly wrong table would report up to 65536 units
      // without this stop.
      if (++differences == 20) break;
    }
  }
}

TEST(NameCaseWin32, LookAlikesStayApartForTheSystemToo) {
  const wchar_t pairs[][2] = {
      {L'ı', L'I'}, {L'ſ', L'S'}, {L'µ', L'Μ'}, {L'ς', L'Σ'}, {L'ǅ', L'Ǆ'}, {L'a', L'b'},
  };
  for (const auto& pair : pairs) {
    SCOPED_TRACE(static_cast<unsigned>(pair[0]));
    EXPECT_FALSE(systemTakesForSame(pair[0], pair[1]));
    // Each side is upper-cased first: 'ı' stays 'ı' and 'I' stays 'I', so the two differ.
    EXPECT_NE(portableNameUpperCase(static_cast<char16_t>(pair[0])),
              portableNameUpperCase(static_cast<char16_t>(pair[1])));
  }
}

}  // namespace
}  // namespace varnok::platform
