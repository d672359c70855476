/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into UTF-8 messages. Both
 * directions loop over pieces: one call with no output buffer measures the piece, the result grows
 * by that much, and a second call fills the new tail. The strict and lenient widenings share one
 * loop and differ in its flags and in what a failure gives, and the error text passes through the
 * narrowing.
 */
#include "platform/unicode_win32.h"

#include <windows.h>

#include <climits>

namespace varnok::platform {
namespace {

// The conversions take int lengths; longer texts are converted in pieces
// split where no UTF-8 sequence or surrogate pair is cut.
constexpr size_t kPiece = INT_MAX / 4;

std::optional<std::wstring> convert(std::string_view utf8, DWORD flags) {
  std::wstring out;
  while (!utf8.empty()) {
    size_t n = utf8.size() < kPiece ? utf8.size() : kPiece;
    while (n < utf8.size() && (static_cast<unsigned char>(utf8[n]) & 0xC0) == 0x80) --n;
    // The piece is not empty, so a count of 0 means failure; under MB_ERR_INVALID_CHARS one bad
    // sequence discards the pieces already converted too.
    int chars = MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(n), nullptr, 0);
    if (chars <= 0) return std::nullopt;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(chars));
    MultiByteToWideChar(CP_UTF8, flags, utf8.data(), static_cast<int>(n), out.data() + at, chars);
    utf8.remove_prefix(n);
  }
  return out;
}

}  // namespace

std::optional<std::wstring> widenStrict(std::string_view utf8) {
  // An embedded NUL would end the name early inside the Win32 call.
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  return convert(utf8, MB_ERR_INVALID_CHARS);
}

std::wstring widen(std::string_view utf8) { return convert(utf8, 0).value_or(std::wstring()); }

std::string narrow(std::wstring_view utf16) {
  std::string out;
  while (!utf16.empty()) {
    size_t n = utf16.size() < kPiece ? utf16.size() : kPiece;
    // A high surrogate at the end of the piece moves to the next one, to be converted together
    // with its low half.
    if (n < utf16.size() && utf16[n - 1] >= 0xD800 && utf16[n - 1] <= 0xDBFF) --n;
    int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(n), nullptr, 0,
                                    nullptr, nullptr);
    if (bytes <= 0) return out;
    size_t at = out.size();
    out.resize(at + static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(n), out.data() + at, bytes,
                        nullptr, nullptr);
    utf16.remove_prefix(n);
  }
  return out;
}

std::string win32Message(unsigned long code) {
  // WinHTTP's codes (12000 to 12999) have their texts in winhttp.dll.
  HMODULE module = nullptr;
  DWORD source = FORMAT_MESSAGE_FROM_SYSTEM;
  if (code >= 12000 && code < 13000) {
    module = GetModuleHandleW(L"winhttp.dll");
    if (module != nullptr) source = FORMAT_MESSAGE_FROM_HMODULE;
  }
  // No arguments are passed, so placeholders such as %1 in a message must stay as text.
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | source;
  wchar_t* buffer = nullptr;
  DWORD length = FormatMessageW(flags, module, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (length == 0) {
    // No English text installed: the system's own language, then the number.
    length = FormatMessageW(flags, module, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  }
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = narrow(std::wstring_view(buffer, length));
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, which the caller has to
    // release with LocalFree.
    LocalFree(buffer);
  }
  // "Access is denied." plus CR LF becomes "Access is denied", ready to stand inside a longer
  // line.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

}  // namespace varnok::platform
