// Text and time helpers shared by the emulator's parts.
#include "oss_emulator/emulator_internal.h"

#include <charconv>
#include <chrono>
#include <ctime>
#include <span>

namespace oss_emulator {

namespace {

// parseTime matches these by position, and formatTime gets its own names from strftime.
constexpr std::string_view kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// The order matters: parseTime takes the index plus one as the month number, so "Oct" at index 9
// gives 10.
constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The calendar in UTC, without the C library's gmtime_r and timegm (which
// not every system has).
tm utcParts(int64_t t) {
  using namespace std::chrono;
  const sys_seconds at{seconds(t)};
  // floor rounds towards the past, so the time of day is never negative: t = -1 becomes 1969-12-31
  // and 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> time(at - day);
  tm parts{};
  // tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  parts.tm_year = static_cast<int>(ymd.year()) - 1900;
  parts.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  parts.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  parts.tm_hour = static_cast<int>(time.hours().count());
  parts.tm_min = static_cast<int>(time.minutes().count());
  parts.tm_sec = static_cast<int>(time.seconds().count());
  parts.tm_wday = static_cast<int>(weekday(day).c_encoding());
  // Days since January 1 of the same year, which itself is day 0.
  parts.tm_yday = static_cast<int>((day - sys_days(ymd.year() / January / 1)).count());
  return parts;
}

// strftime returns 0 when the text and its terminator do not fit in buf, and the result is then
// empty. The two formats used below need 29 and 24 characters for a four-digit year.
std::string formatTime(int64_t t, const char* format) {
  tm parts = utcParts(t);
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
    // Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8
    // sequences, must match exactly.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The result points into the caller's text and is valid only as long as that text. Line breaks are
// kept.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  // The largest 18-digit number is below the int64_t limit, so the conversion below cannot
  // overflow.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first byte that is no digit, so the end check is what refuses "12a".
  // It would accept "-5", hence the look at the sign. Leading zeros are fine: "007" gives 7.
  if (ec != std::errc() || p != s.data() + s.size() || s.front() == '-' || s.front() == '+') {
    return std::nullopt;
  }
  return v;
}

// Fills the text from the right, four bits a digit. Short values are padded and higher digits are
// dropped: 0xA with 4 digits gives "000A", 0x1A2 with 2 gives "A2". `digits` must not be negative.
std::string hexUpper(uint64_t v, int digits) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kHex[v & 0xF];
  return out;
}

// Works on the raw text once: text that is already escaped is escaped again, so "&lt;" becomes
// "&amp;lt;".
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
  // Goes through unsigned char because a byte from 0x80 could otherwise be sign-extended and spoil
  // the neighbouring bits of n.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  // Three bytes become four characters of six bits, highest first: "Man" gives "TWFu". The loop
  // leaves zero, one or two bytes over.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kBase64[(n >> s) & 63]);
  }
  // One byte left fills two characters, the second with four zero bits at its end: "M" gives
  // "TQ==", or "TQ" for URLs.
  if (i + 1 == in.size()) {
    uint32_t n = at(i) << 16;
    out.push_back(kBase64[(n >> 18) & 63]);
    out.push_back(kBase64[(n >> 12) & 63]);
    if (!urlSafe) out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left fill three characters: "Ma" gives "TWE=", or "TWE" for URLs.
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

// Walks the format and eats the matching text from the front of `in`. The first mismatch ends the
// attempt, and text left over at the end is refused as well.
std::optional<int64_t> parseTime(const std::string& text, const char* format) {
  std::string_view in = text;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Reads a decimal of up to `width` digits (at least one) into *out.
  auto number = [&](size_t width, int* out) {
    size_t n = 0;
    while (n < width && n < in.size() && in[n] >= '0' && in[n] <= '9') ++n;
    if (n == 0) return false;
    std::from_chars(in.data(), in.data() + n, *out);
    in.remove_prefix(n);
    return true;
  };
  // Reads one of `names` (case-insensitive); its index + 1 into *out.
  auto name = [&](std::span<const std::string_view> names, int* out) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (in.size() >= names[i].size() && equalsIgnoreCase(in.substr(0, names[i].size()), names[i])) {
        in.remove_prefix(names[i].size());
        *out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  };
  // Read only so that %a uses up its text; the result comes from the date fields alone.
  int weekday = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    bool ok = true;
    if (*f != '%') {
      ok = !in.empty() && in.front() == *f;
      if (ok) in.remove_prefix(1);
    } else {
      // A format that ends in "%" reaches the terminating null here, takes the default branch and
      // returns before the loop could step past the end.
      switch (*++f) {
        case 'a': ok = name(kDayNames, &weekday); break;
        case 'b': ok = name(kMonthNames, &month); break;
        case 'd': ok = number(2, &day); break;
        case 'Y': ok = number(4, &year); break;
        case 'H': ok = number(2, &hour); break;
        case 'M': ok = number(2, &minute); break;
        case 'S': ok = number(2, &second); break;
        case 'm': ok = number(2, &month); break;
        default: ok = false;
      }
    }
    if (!ok) return std::nullopt;
  }
  // Seconds up to 61 are let through, as in C's tm; 23:59:60 then counts as midnight of the next
  // day.
  if (!in.empty() || hour > 23 || minute > 59 || second > 61) return std::nullopt;
  using namespace std::chrono;
  // A month or day that the format does not name is still 0 and fails ok(), as does a date such as
  // February 30.
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  // Dividing the days by one second gives a plain count of seconds: 1970-01-02 00:00:01 is 86400 +
  // 1.
  return static_cast<int64_t>(sys_days(date).time_since_epoch() / std::chrono::seconds(1)) +
         hour * 3600 + minute * 60 + second;
}

fs::path pathFromUtf8(std::string_view text) {
  // The bytes are copied unchanged; the char8_t type is what makes fs::path read them as UTF-8.
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string utf8Path(const fs::path& path) {
  const std::u8string text = path.generic_u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace oss_emulator
