// Local names for object keys that Windows cannot store as they are, and the
// letter case in which Windows folders compare names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace varnok::storage {

// The Windows-safe form of a key's relative path ("/"-separated). Each path
// element is mapped on its own; "/" stays the separator. Within an element:
//   - the characters < > : " | ? * and \ and the control characters U+0000 to
//     U+001F become "%XX" (two upper-case hex digits of the byte);
//   - a "%" that is followed by two hex digits becomes "%25", so the mapping
//     can be undone;
//   - a reserved device name (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, the
//     same with superscript digits 1-3, CONIN$, CONOUT$; any letter case;
//     alone, before an extension, or followed by blanks) gets its last
//     character written as "%XX": "con.txt" becomes "co%6E.txt";
//   - a trailing "." or blank is written as "%2E" or "%20".
// The elements "." and ".." are left as they are (the containment rule of
// localPathFor deals with them). A name that needs none of this is unchanged,
// so most keys keep their names. Pure: the same key gives the same name on
// every run and on every system.
std::string windowsLocalPath(std::string_view relativeKeyPath);

// Whether Windows takes the path element `element` for a device rather than a
// file or folder: a reserved device name as windowsLocalPath lists them, in
// any letter case, alone, before an extension or followed by blanks ("con",
// "NUL.txt", "COM1 ").
bool isReservedDeviceName(std::string_view element);

// Undoes windowsLocalPath: every "%XX" becomes its byte.
std::string originalKeyPath(std::string_view windowsPath);

// `utf8` with each character upper-cased as Windows does when it compares
// file names (platform/name_case.h): two names are one file on Windows
// exactly when their folds are equal. Characters beyond the Basic
// Multilingual Plane and bytes that are not UTF-8 stay as they are.
std::string foldNameCase(std::string_view utf8);

// One character of UTF-8 text: its code point and its length in bytes.
struct Utf8Char {
  char32_t codePoint = 0;
  size_t length = 0;  // 0: no valid sequence starts there
};
// The character that starts at byte `at` of `text` (Requires: at <
// text.size()). Overlong forms, surrogates, values beyond U+10FFFF and cut
// sequences are not valid.
Utf8Char utf8CharAt(std::string_view text, size_t at);

}  // namespace varnok::storage
