#include "storage/windows_names.h"

#include <array>
#include <cstdint>

#include "platform/name_case.h"

namespace varnok::storage {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

void appendEscaped(std::string& out, unsigned char byte) {
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0F]);
}

bool isForbidden(unsigned char c) {
  if (c < 0x20) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\':
      return true;
    default:
      return false;
  }
}

// Length in bytes of the device name at the start of `element` when the
// element is a reserved device name (alone, before an extension, or followed
// by blanks), else 0.
size_t reservedDeviceLength(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper(base);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 6> kPlain = {"CON", "PRN", "AUX", "NUL",
                                                             "CONIN$", "CONOUT$"};
  for (std::string_view name : kPlain) {
    if (upper == name) return base.size();
  }
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view digit = std::string_view(upper).substr(3);
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return base.size();
    // Superscript one, two and three count as digits here too.
    if (digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3") return base.size();
  }
  return 0;
}

std::string mapElement(std::string_view element) {
  if (element.empty() || element == "." || element == "..") return std::string(element);
  std::string out;
  out.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    auto c = static_cast<unsigned char>(element[i]);
    if (isForbidden(c) ||
        (c == '%' && i + 2 < element.size() && isHexDigit(element[i + 1]) &&
         isHexDigit(element[i + 2]))) {
      appendEscaped(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // A device name's last character is escaped; the forbidden characters
  // cannot occur in a device name, so its bytes are still at the front.
  if (size_t device = reservedDeviceLength(out); device > 0) {
    // The last character may be a two-byte superscript digit.
    size_t start = device - 1;
    while (start > 0 && (static_cast<unsigned char>(out[start]) & 0xC0) == 0x80) --start;
    std::string escaped;
    for (size_t i = start; i < device; ++i) appendEscaped(escaped, static_cast<unsigned char>(out[i]));
    out.replace(start, device - start, escaped);
  }
  // Windows drops trailing dots and blanks from names.
  if (!out.empty() && (out.back() == '.' || out.back() == ' ')) {
    auto last = static_cast<unsigned char>(out.back());
    out.pop_back();
    appendEscaped(out, last);
  }
  return out;
}

// Appends the UTF-8 form of a code point of the Basic Multilingual Plane.
void appendBmp(std::string& out, char16_t unit) {
  const auto cp = static_cast<uint32_t>(unit);
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

bool isReservedDeviceName(std::string_view element) { return reservedDeviceLength(element) > 0; }

std::string windowsLocalPath(std::string_view relativeKeyPath) {
  std::string out;
  out.reserve(relativeKeyPath.size());
  size_t start = 0;
  for (;;) {
    size_t slash = relativeKeyPath.find('/', start);
    std::string_view element = relativeKeyPath.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    out += mapElement(element);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

std::string originalKeyPath(std::string_view windowsPath) {
  std::string out;
  out.reserve(windowsPath.size());
  for (size_t i = 0; i < windowsPath.size(); ++i) {
    if (windowsPath[i] == '%' && i + 2 < windowsPath.size() &&
        isHexDigit(windowsPath[i + 1]) && isHexDigit(windowsPath[i + 2])) {
      out.push_back(static_cast<char>(hexValue(windowsPath[i + 1]) * 16 +
                                      hexValue(windowsPath[i + 2])));
      i += 2;
    } else {
      out.push_back(windowsPath[i]);
    }
  }
  return out;
}

std::string foldNameCase(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const Utf8Char ch = c < 0x80 ? Utf8Char{c, 1} : utf8CharAt(utf8, i);
    if (ch.length == 0 || ch.codePoint > 0xFFFF) {
      // Copied as it is: a character beyond the BMP is a surrogate pair in
      // UTF-16, which Windows never upper-cases; an invalid byte names no
      // file at all.
      const size_t length = ch.length == 0 ? 1 : ch.length;
      out.append(utf8.substr(i, length));
      i += length;
      continue;
    }
    appendBmp(out, platform::windowsNameUpperCase(static_cast<char16_t>(ch.codePoint)));
    i += ch.length;
  }
  return out;
}

Utf8Char utf8CharAt(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  // The lead byte gives the length; each length has a smallest code point,
  // below which the form is overlong.
  size_t length = 0;
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    least = 0x10000;
  } else {
    return {};
  }
  char32_t cp = lead & (0x7F >> length);
  if (text.size() - at < length) return {};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[at + k]);
    if ((next & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, length};
}

}  // namespace varnok::storage
