// Local names for object keys that Windows cannot store as they are, and the
// case-insensitive collision check that NTFS folders need.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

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

// Undoes windowsLocalPath: every "%XX" becomes its byte.
std::string originalKeyPath(std::string_view windowsPath);

// Case folding as Windows compares file names: ASCII, Latin-1, Greek and
// Cyrillic letters; other characters stay as they are.
std::string foldNameCase(std::string_view utf8);

// Remembers local paths and tells whether a new one would land on a file
// already taken, ignoring letter case (NTFS folders match names that way).
// Not thread-safe.
class CaseInsensitivePaths {
 public:
  // Takes `path` and returns true, or returns false when a path differing
  // only in letter case (or equal) was taken before.
  bool claim(std::string_view path);

 private:
  std::unordered_set<std::string> folded_;
};

}  // namespace varnok::storage
