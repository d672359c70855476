// The dialogue's main loop: one login per pass, folder menu, download,
// follow-up menu.
#pragma once

#include <string>
#include <utility>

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

// The follow-up menu: returns (continueDownload, relogin). At the end of input
// it answers as "1" (exit).
std::pair<bool, bool> handlePostDownload(console::LineReader& reader,
                                         const std::string& absolutePath);

}  // namespace varnok
