/*
 * Byte-level text helpers for Base64 digits, trimming, integers, percent escapes and control
 * bytes. Letter and digit tests compare ASCII ranges directly, so the locale plays no part. The
 * Base64 and integer parsers return nullopt for bad input, whereas percentDecode copies a
 * malformed escape through unchanged.
 */
#include "base/strings.h"

#include <charconv>

namespace varnok {

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::optional<std::string> decodeBase64Digits(std::string_view digits, bool exact) {
  // Four digits carry three bytes, and a leftover of two or three digits carries one or two. A
  // single leftover digit holds 6 bits, too few for a byte.
  if (exact && digits.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(digits.size() / 4 * 3 + 2);
  uint32_t bits = 0;
  int held = 0;  // bits of `bits` not yet in a byte
  for (char c : digits) {
    const int value = base64Value(static_cast<unsigned char>(c));
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<uint32_t>(value);
    held += 6;
    if (held >= 8) {
      held -= 8;
      bytes.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  // The leftover bits must be zero, so that each byte string has one accepted spelling: QUI
  // passes, QUJ leaves a 1 and is refused.
  if (exact && (bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return bytes;
}

namespace {

// Length in bytes of the white-space character that starts `s` at `i`, or 0.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The size check comes before at(), so a character cut off by the end of the text is not read
  // past it.
  if (c == 0xC2 && i + 1 < s.size() && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && i + 2 < s.size() && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && i + 2 < s.size()) {
    if (at(1) == 0x80 && (at(2) <= 0x8A || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
      return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && i + 2 < s.size() && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends at `end` (exclusive), or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    size_t start = end - len;
    // Only a character boundary can start a match.
    if (len > 1 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) continue;
    if (spaceAt(s, start) == len) return len;
  }
  return 0;
}

}  // namespace

std::string trimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t n = spaceAt(text, begin);
    if (n == 0) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t n = spaceBefore(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string toLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::optional<int64_t> parseInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse as unsigned magnitude so that INT64_MIN is representable.
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Every character is already known to be a digit, so this fails only when the magnitude does not
  // fit 64 bits.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative side reaches one further: 9223372036854775808 is allowed only after a minus,
    // and INT64_MIN is returned directly because int64_t cannot hold that magnitude to negate it.
    if (magnitude > kMaxPositive + 1) return std::nullopt;
    return magnitude == kMaxPositive + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMaxPositive) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    // `%2F` becomes `/`; `%2` at the end or `%zz` keeps its percent sign as text. Decoded output
    // is not read again, so `%2541` gives `%41`.
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hexValue(encoded[i + 1]);
      int lo = hexValue(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(encoded[i]);
  }
  return out;
}

std::string escapeControlBytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable; a tab becomes \x09.
    if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace varnok
