/*
 * Turns the command line into either an exit status or a filled PullArguments. An empty argument
 * list gives no status from handleArguments, so its caller goes on. A pull is recognised by
 * isPullCommand from the first argument; parsePullArguments then takes what follows it, looks each
 * option up in kPullOptions and prints nothing itself, since its errors go back as text. Arguments
 * repeated in a message because they were not understood pass through quotedArgument.
 */
#include "app_args.h"

#include <array>
#include <ostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace varnok {
namespace {

// Where the history file lives, as the user's own system names it.
constexpr std::string_view kHistoryFile =
    VARNOK_WINDOWS_PROGRAM ? "%USERPROFILE%\\.varnok_virorivi\\download_history.json"
                           : "~/.varnok_virorivi/download_history.json";

constexpr std::string_view kPullCommand = "pull";

// The options of a pull and where each one's value goes.
using Field = std::optional<std::string> PullArguments::*;
// A null field means that the value does not go into an optional<string> member.
// parsePullArguments then stores it in `to`, so --to can be the only entry with one.
struct Option {
  std::string_view name;
  Field field;
};
constexpr std::array<Option, 6> kPullOptions{{
    {"--code-file", &PullArguments::codeFile},
    {"--entry", &PullArguments::entry},
    {"--report", &PullArguments::report},
    {"--location", &PullArguments::location},
    {"--region", &PullArguments::region},
    // --to and --language are not optional fields; handled by name below.
    {"--to", nullptr},
}};

}  // namespace

std::string quotedArgument(std::string_view text) {
  // Appended rather than concatenated: GCC 12 takes `"\"" + text` for an
  // overlapping copy (-Wrestrict).
  std::string out = "\"";
  out += escapeControlBytes(text);
  out += '"';
  return out;
}

void printHelp(std::ostream& to) {
  // This text is written by hand, not built from kPullOptions: an option, default or exit status
  // changed elsewhere has to be changed here too.
  to << "Usage: varnok-virorivi [--help | --version | --verify [FOLDER]]\n"
        "       varnok-virorivi pull --code-file FILE --to FOLDER [--entry NAME]\n"
        "                            [--report FILE] [--language en|zh]\n"
        "Downloads the data delivered to you in an Alibaba Cloud OSS bucket. Start it without\n"
        "arguments: it asks its questions on the console (language, login with a transfer code\n"
        "or access keys, folder, download folder) and resumes interrupted downloads. The\n"
        "environment variable VARNOK_OSS_ENDPOINT=host[:port] or http(s)://host[:port] selects\n"
        "a private, accelerated or local endpoint. --verify checks a download folder (default\n"
        "downloads) against the ledger of the files put there, without the network.\n"
        "\n"
        "pull downloads without a question, for a scheduler:\n"
        "  --code-file FILE   the transfer code, from FILE (- for standard input); without it,\n"
        "                     from the environment variable VARNOK_TRANSFER_CODE\n"
        "  --location oss://bucket/path, --region REGION\n"
        "                     log in with access keys from VARNOK_ACCESS_KEY_ID and\n"
        "                     VARNOK_ACCESS_KEY_SECRET instead (region default cn-hangzhou)\n"
        "  --to FOLDER        the download folder (required)\n"
        "  --entry NAME       one entry of the folder menu under the location (name/ for a\n"
        "                     folder, or a file's name); default everything under it\n"
        "  --report FILE      write a JSON record of the run to FILE at its end\n"
        "  --language en|zh   the language of the lines the dialogue translates (default en)\n"
        "Exit status of pull: 0 every listed file is in place; 1 some files failed, are\n"
        "archived or never started (each named); 2 wrong arguments; 3 login, location or\n"
        "listing failed; 4 the folder is in use by another run;\n"
        "5 a local fault (folder cannot be made, disk full); 130 interrupted.\n"
        "\n"
        "The download history lives in "
     << kHistoryFile << ".\n";
}

std::optional<int> handleArguments(std::span<const std::string_view> args, std::ostream& out,
                                   std::ostream& err) {
  if (args.empty()) return std::nullopt;
  if (args.size() == 1 && args[0] == "--version") {
    out << "Varnok Virorivi " VARNOK_VERSION "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    printHelp(out);
    return 0;
  }
  // "--help extra" or "--version --help": the first argument is known, the
  // next one is not understood after it.
  const bool firstKnown = args[0] == "--version" || args[0] == "--help";
  // args[1] exists here: a lone --version or --help has already returned, so a known first
  // argument means that at least two were given. Both `--help extra` and `extra --help` name
  // extra.
  const std::string_view unknown = firstKnown ? args[1] : args[0];
  err << "Unknown argument: " << quotedArgument(unknown) << "\n";
  printHelp(err);
  return 2;
}

bool isPullCommand(std::span<const std::string_view> args) {
  return !args.empty() && args[0] == kPullCommand;
}

std::expected<PullArguments, std::string> parsePullArguments(
    std::span<const std::string_view> args) {
  PullArguments parsed;
  bool haveTo = false;
  bool haveLanguage = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    std::optional<std::string_view> value;
    // Split at the first `=` only, so `--to=a=b` gives the name --to and the value a=b, and
    // `--to=` gives an empty value that still counts as given. An argument without a leading `--`
    // stays whole.
    if (const size_t eq = name.find('='); name.starts_with("--") && eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = nullptr;
    for (const Option& o : kPullOptions) {
      if (o.name == name) option = &o;
    }
    const bool isLanguage = name == "--language";
    if (option == nullptr && !isLanguage) {
      return std::unexpected(
          fmt::format("{}: {}", name.starts_with("-") ? "unknown option" : "unexpected argument",
                      quotedArgument(args[i])));
    }
    if (!value) {
      if (i + 1 == args.size()) return std::unexpected(fmt::format("{} needs a value", name));
      // The next argument is taken whatever it looks like: `--to --entry` stores --entry as the
      // folder. Advancing i here keeps the loop from reading the value as an option.
      value = args[++i];
    }
    bool given = false;
    if (isLanguage) {
      // exchange tells whether the option came before and marks it in one step. `language` and
      // `to` need such flags because a default or an empty string cannot show whether a value was
      // given.
      given = std::exchange(haveLanguage, true);
      if (*value != "en" && *value != "zh") {
        return std::unexpected(
            fmt::format("--language must be en or zh, not {}", quotedArgument(*value)));
      }
      parsed.language = std::string(*value);
    } else if (option->field == nullptr) {
      given = std::exchange(haveTo, true);
      parsed.to = std::string(*value);
    } else {
      std::optional<std::string>& field = parsed.*(option->field);
      given = field.has_value();
      field = std::string(*value);
    }
    // The repeated value has already overwritten the first one by now, which does not matter
    // because `parsed` is dropped with this return.
    if (given) return std::unexpected(fmt::format("{} given twice", name));
  }
  // Rules between options wait until the loop has ended, since options may come in any order:
  // --region before --location is accepted.
  if (!haveTo) return std::unexpected(std::string("--to FOLDER is required"));
  if (parsed.region && !parsed.location) {
    return std::unexpected(std::string("--region goes with --location (access keys)"));
  }
  if (parsed.codeFile && parsed.location) {
    return std::unexpected(
        std::string("--code-file and --location are two logins: give one of them"));
  }
  return parsed;
}

}  // namespace varnok
