// The program's command-line arguments: --version and --help; the dialogue
// itself takes none.
#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string_view>

namespace varnok {

// Handles the arguments after the program's name. None: returns nothing, and
// the dialogue runs. "--version" alone prints the name and version to `out`,
// "--help" alone the help text to `out`; both return 0. Anything else prints
// the help text to `err` and returns 2. The returned value is the process's
// exit status; nothing is read from standard input.
std::optional<int> handleArguments(std::span<const std::string_view> args, std::ostream& out,
                                   std::ostream& err);

}  // namespace varnok
