// The message catalogue (English and Chinese) and the current-language setting.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace varnok::i18n {

// The text of `key` in the current language; the empty text for an unknown key.
// Thread-safe (takes the language lock shared).
std::string T(std::string_view key);
// Sets the current language code unchanged; only "zh" selects Chinese.
// Thread-safe (takes the language lock exclusively).
void SetLanguage(std::string code);
// Every key of the catalogue, in table order (both languages hold the same keys).
std::vector<std::string> keys();

// One value for a "%s" or "%d" placeholder.
using FormatArg = std::variant<std::string_view, int64_t>;

// Fills the "%s", "%d" and "%%" placeholders of a catalogue text in order.
// Safe for any input: a placeholder without an argument prints as
// "%!s(MISSING)" / "%!d(MISSING)", a "%" in an argument is printed as it is,
// and an unknown verb is copied through.
std::string format(std::string_view text, std::initializer_list<FormatArg> args);

}  // namespace varnok::i18n
