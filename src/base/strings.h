// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnok {

// Removes leading and trailing Unicode white space (ASCII blanks, tabs, CR, LF,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). Invalid UTF-8 is left in place.
std::string trimSpace(std::string_view text);
// ASCII lower-casing; other bytes are kept.
std::string toLowerAscii(std::string_view text);
bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
// The value of `c` in the standard Base64 alphabet, or -1.
int base64Value(unsigned char c);
// The bytes that `digits`, characters of the standard Base64 alphabet without
// any padding, encode; nullopt when another character appears. With `exact`
// also when no encoder writes them so: a lone character after the last group
// of four, or bits after the last byte that are not zero. The callers decide
// on padding and length (Content-MD5, error documents).
std::optional<std::string> decodeBase64Digits(std::string_view digits, bool exact);
// A decimal integer: optional "+" or "-", then ASCII digits only (leading zeros
// allowed), within the signed 64-bit range. Anything else gives nullopt.
std::optional<int64_t> parseInt64(std::string_view text);
// Plain percent-decoding: every %XY (hex digits in either case) becomes byte
// 0xXY; a "%" without two hex digits after it, and "+", stay as written.
std::string percentDecode(std::string_view encoded);
// `text` with each control byte (below 0x20, and DEL) written as \xNN, so
// that outside text shown on one line can neither break it nor drive a
// terminal.
std::string escapeControlBytes(std::string_view text);

}  // namespace varnok
