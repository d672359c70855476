// The program's command-line arguments: --version, --help and the options of
// `pull`; the dialogue itself takes none.
#pragma once

#include <expected>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varnok {

// Handles the arguments after the program's name. None: returns nothing, and
// the dialogue runs. "--version" alone prints the name and version to `out`,
// "--help" alone the help text to `out`; both return 0. Anything else prints
// one line naming the first argument not understood, then the help text, to
// `err` and returns 2. The returned value is the process's exit status;
// nothing is read from standard input. `pull` and `--verify` are taken by
// their own commands before this.
std::optional<int> handleArguments(std::span<const std::string_view> args, std::ostream& out,
                                   std::ostream& err);

// The options of `pull`, as given. No credential is ever among them: the
// transfer code comes from a file or the environment, access keys from the
// environment.
struct PullArguments {
  std::optional<std::string> codeFile{};  // --code-file; "-" is standard input
  std::string to{};                       // --to, as typed (checked by the pull)
  std::optional<std::string> entry{};     // --entry
  std::optional<std::string> report{};    // --report
  std::string language = "en";            // --language: "en" or "zh"
  std::optional<std::string> location{};  // --location oss://bucket/path (access keys)
  std::optional<std::string> region{};    // --region (with --location only)
};

// True when `args` (after the program's name) ask for a pull.
bool isPullCommand(std::span<const std::string_view> args);

// Parses the arguments after "pull". Each option takes one value, as the
// next argument or after "=" ("--to=FOLDER"), and may come once. Fails with
// one line saying what is wrong: an unknown option or a stray argument
// (named), a missing value, an option given twice, no --to, a language other
// than en or zh, --region without --location, or --code-file together with
// --location (two logins).
std::expected<PullArguments, std::string> parsePullArguments(
    std::span<const std::string_view> args);

// The help text, with the pull and the exit statuses.
void printHelp(std::ostream& to);

// `text` as one line can show it: in double quotes, each control byte as
// \xNN, so an argument can neither be invisible nor move the cursor.
std::string quotedArgument(std::string_view text);

}  // namespace varnok
