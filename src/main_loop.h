// The dialogue's main loop: one login per pass, folder menu, download,
// follow-up menu.
#pragma once

#include <string>

#include "base/cancel.h"
#include "base/error.h"

namespace varnok {

namespace console {
class LineReader;
}

// Runs the dialogue until the user chooses to exit (success), `ctx` is found
// cancelled (the cancellation error, unchanged) or standard input has ended
// where the dialogue cannot go on (the error "end of input"): among those
// places, the end of input with or right after an invalid folder-number or
// download-folder answer, where a default would not be what was asked.
[[nodiscard]] Result<void> run(const CancelContext& ctx, console::LineReader& reader);

// A login's location split at its first "/": the bucket before it, the
// prefix after it unchanged (empty without a "/").
struct OSSLocation {
  std::string bucket;
  std::string prefix;
};
OSSLocation splitOSSPath(const std::string& ossPath);

// The answer to the follow-up menu: "1" exit, "2" download another folder,
// "3" log in with another account.
struct PostDownloadChoice {
  bool continueDownload = false;  // false for "1"
  bool relogin = false;           // true for "3"
};

// The follow-up menu, asked until a valid answer comes. At the end of input
// it answers as "1" (exit).
PostDownloadChoice handlePostDownload(console::LineReader& reader,
                                      const std::string& absolutePath);

}  // namespace varnok
