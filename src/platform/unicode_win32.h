// UTF-8 <-> UTF-16 conversions for the Windows platform files: the program's
// texts are UTF-8, the wide-character Win32 calls take UTF-16.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::platform {

// Strict: nullopt when `utf8` is not valid UTF-8, so that two different byte
// sequences never become the same name.
std::optional<std::wstring> widenStrict(std::string_view utf8);
// Lenient: invalid bytes become U+FFFD. For console text.
std::wstring widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);
// The system's text for a Win32 error code, in UTF-8, without a trailing line end.
std::string win32Message(unsigned long code);

}  // namespace varnok::platform
