// Text and time helpers shared by the emulator's parts.
#include "oss_emulator/emulator_internal.h"

#include <charconv>
#include <chrono>
#include <ctime>

namespace oss_emulator {

namespace {

// gmtime_r fills a local struct instead of shared storage, so several threads can format times at
// once. A text that does not fit in buf makes strftime return 0, which yields an empty string.
std::string formatTime(int64_t t, const char* format) {
  time_t tt = static_cast<time_t>(t);
  tm parts{};
  gmtime_r(&tt, &parts);
  char buf[64];
  size_t n = std::strftime(buf, sizeof(buf), format, &parts);
  return std::string(buf, n);
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// ---------------------------------------------------------------- text helpers

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII capitals are folded: 'A' (65) becomes 'a' (97). The locale plays no part, and
    // other bytes must match exactly.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // Eighteen digits always fit in int64_t, so the length check rules out overflow before parsing.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars accepts a leading minus and stops at the first non-digit, so "-5" and "12x" both
  // have to be refused here. Leading zeros pass: "007" gives 7.
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

std::string hexUpper(uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  // Digits are filled from the right and higher ones are dropped: 0x1AB gives "01AB" with four
  // digits and "AB" with two.
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 0xF];
  return out;
}

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string base64Encode(std::string_view in, bool urlSafe) {
  std::string out;
  size_t i = 0;
  // Going through unsigned char keeps a byte of 0x80 or more from sign-extending over its
  // neighbours in n.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(n >> s) & 63]);
  }
  // One byte is left: "M" (0x4D) gives the indexes 19 and 16, hence "TQ==", or "TQ" when urlSafe.
  // Empty input matches neither branch and gives an empty string.
  if (i + 1 == in.size()) {
    uint32_t n = at(i) << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    if (!urlSafe) out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    out.push_back(kBase64[(n >> 6) & 63]);
    if (!urlSafe) out.push_back('=');
  }
  if (urlSafe) {
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  }
  return out;
}

// ---------------------------------------------------------------- time helpers

int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string httpDate(int64_t t) { return formatTime(t, "%a, %d %b %Y %H:%M:%S GMT"); }
std::string isoDate(int64_t t) { return formatTime(t, "%Y-%m-%dT%H:%M:%S.000Z"); }

// The format must consume the whole text, since trailing characters give nullopt. timegm reads the
// fields as UTC, so the machine's time zone does not shift the result.
std::optional<int64_t> parseTime(const std::string& text, const char* format) {
  tm parts{};
  const char* end = strptime(text.c_str(), format, &parts);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(timegm(&parts));
}

}  // namespace oss_emulator
