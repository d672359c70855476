/*
 * Answers the arguments that end the program at once, and returns an empty optional when there are
 * none, so that the caller goes on to the dialogue. One help text serves both the request for help
 * and the refusal of other arguments; only the stream and the exit status differ.
 */
#include "app_args.h"

#include <ostream>
#include <string_view>

namespace varnok {
namespace {

// Where the history file lives, as the user's own system names it.
constexpr std::string_view kHistoryFile =
    VARNOK_WINDOWS_PROGRAM ? "%USERPROFILE%\\.varnok_virorivi\\download_history.json"
                           : "~/.varnok_virorivi/download_history.json";

void printHelp(std::ostream& to) {
  to << "Usage: varnok-virorivi [--help | --version | --verify [FOLDER]]\n"
        "Downloads the data delivered to you in an Alibaba Cloud OSS bucket. Start it without\n"
        "arguments: it asks its questions on the console (language, login with a transfer code\n"
        "or access keys, folder, download folder) and resumes interrupted downloads. The\n"
        "environment variable VARNOK_OSS_ENDPOINT=host[:port] or http(s)://host[:port] selects\n"
        "a private, accelerated or local endpoint. --verify checks a download folder (default\n"
        "downloads) against the ledger of the files put there, without the network.\n"
        "The download history lives in "
     << kHistoryFile << ".\n";
}

}  // namespace

std::optional<int> handleArguments(std::span<const std::string_view> args, std::ostream& out,
                                   std::ostream& err) {
  if (args.empty()) return std::nullopt;
  // The count is tested as well as the text, so "--version --help" gets the help text and status
  // 2.
  if (args.size() == 1 && args[0] == "--version") {
    // Adjacent string literals are joined at compile time, so VARNOK_VERSION must itself be a
    // string literal.
    out << "Varnok Virorivi " VARNOK_VERSION "\n";
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    printHelp(out);
    return 0;
  }
  printHelp(err);
  return 2;
}

}  // namespace varnok
