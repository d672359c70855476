/*
 * Checks a download folder against its ledger and turns the outcome into text and an exit status.
 * The command reads its arguments, then hands a screen object to verifyFolder, which calls back
 * into it with the totals, the progress and the files that differ. The screen and the command
 * write to the same stream, so the progress line has to be erased before other text is printed.
 * The summary and the exit status come from the totals that verifyFolder returns, not from
 * anything the screen counted.
 */
#include "verify_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "console/output.h"
#include "platform/filesystem.h"
#include "storage/local_path.h"
#include "storage/verify.h"

namespace varnok {
namespace {

using console::formatFileSize;

class VerifyScreen final : public storage::VerifyObserver {
 public:
  VerifyScreen(std::ostream& out, bool progressLine) : out_(out), progressLine_(progressLine) {}

  // Keeps the totals that progress() shows after each "/" and "of", so it has to run before the
  // first line is drawn.
  void started(const storage::VerifyTotals& totals) override { totals_ = totals; }

  void progress(size_t filesDone, int64_t bytesDone) override {
    if (!progressLine_) return;
    // The steady clock keeps the pacing right when the system time is changed. With calls at 0,
    // 100 and 260 ms, the first and the last draw; the one at 100 ms is dropped.
    const auto now = std::chrono::steady_clock::now();
    // Paced by the last drawing, also when a line of text took the progress
    // line away since: many mismatches in a row redraw it no more often.
    if (lastDraw_ && now - *lastDraw_ < kRedrawGap) return;
    lastDraw_ = now;
    // Blanks the old text first, since a shorter new line would leave the old one's end on screen.
    erase();
    line_ = fmt::format("Verifying: {}/{} files, {} of {}", filesDone, totals_.files,
                        formatFileSize(bytesDone), formatFileSize(totals_.bytes));
    out_ << '\r' << line_ << std::flush;
    drawn_ = true;
  }

  void mismatch(const storage::FileCheck& check) override {
    erase();
    // Read before the verdict is known, so `entry` must be set for every verdict; `error` is
    // needed only for Unreadable.
    const storage::LedgerEntry& entry = *check.entry;
    switch (check.verdict) {
      case storage::Verdict::Matches: return;
      case storage::Verdict::Missing:
        out_ << "Missing: " << check.localPath << "\n";
        break;
      case storage::Verdict::OtherSize:
        out_ << fmt::format("Size differs: {} ({} bytes, the ledger has {})\n", check.localPath,
                            check.size, entry.size);
        break;
      case storage::Verdict::OtherCrc:
        out_ << fmt::format("CRC-64 differs: {} ({}, the ledger has {})\n", check.localPath,
                            check.crc64, entry.crc64);
        break;
      case storage::Verdict::Unreadable:
        out_ << "Unreadable: " << check.error->message() << "\n";
        break;
    }
    out_.flush();
  }

  // Takes the progress line off the screen, so that the next line starts clean.
  void erase() {
    if (!drawn_) return;
    // Overwrites the line with as many blanks as it has bytes, then returns to column 0 without
    // starting a new line.
    out_ << '\r' << std::string(line_.size(), ' ') << '\r';
    drawn_ = false;
  }

 private:
  static constexpr std::chrono::milliseconds kRedrawGap{250};

  std::ostream& out_;
  const bool progressLine_;
  storage::VerifyTotals totals_;
  std::string line_;  // the progress line on screen
  bool drawn_ = false;
  // Empty until the first drawing, which therefore never waits for the gap.
  std::optional<std::chrono::steady_clock::time_point> lastDraw_;
};

}  // namespace

std::optional<int> runVerifyCommand(const std::vector<std::string>& args, std::ostream& out,
                                    bool progressLine) {
  if (args.empty() || args[0] != "--verify") return std::nullopt;
  if (args.size() > 2) {
    out << "Usage: varnok-virorivi --verify [FOLDER]\n";
    return 2;
  }
  const std::string folder = args.size() == 2 ? args[1] : kDefaultVerifyFolder;
  VerifyScreen screen(out, progressLine);
  platform::FileSystem& fileSystem = platform::defaultFileSystem();
  // The ledger's paths are checked below the absolute form, as the download
  // built them; the folder is named as typed.
  Result<std::string> absolute = storage::absoluteDownloadFolder(fileSystem, folder);
  Result<storage::VerifyTotals> totals =
      storage::verifyFolder(fileSystem, absolute ? *absolute : folder, screen);
  // The last progress line may still be on screen, whether the check succeeded or failed.
  screen.erase();
  if (!totals) {
    if (totals.error().kind() == ErrorKind::NotFound) {
      out << "No ledger in " << folder << ": nothing to verify (only folders downloaded by this "
          << "program have one)\n";
    } else {
      out << "Cannot read the ledger: " << totals.error().message() << "\n";
    }
    out.flush();
    return 2;
  }
  const storage::VerifyTotals& t = *totals;
  out << fmt::format("Verified {} files ({}) against {}: ", t.files, formatFileSize(t.bytes),
                     t.ledgerPath);
  if (t.allMatch()) {
    out << "all match\n";
  } else {
    out << fmt::format("{} missing, {} of another size, {} with another CRC-64, {} unreadable\n",
                       t.missing, t.otherSize, t.otherCrc, t.unreadable);
    // When toRepair() is 0, neither sentence is printed, even though the counts above show
    // mismatches.
    if (t.toRepair() > 0 && !t.notNoted) {
      out << fmt::format("The next download of this folder fetches the {} missing or damaged "
                         "{} again.\n",
                         t.toRepair(), t.toRepair() == 1 ? "file" : "files");
    } else if (t.toRepair() > 0) {
      out << fmt::format("The {} missing or damaged {} could not be noted for the next download "
                         "({}): run --verify again once that is mended, or delete them.\n",
                         t.toRepair(), t.toRepair() == 1 ? "file" : "files",
                         t.notNoted->message());
    }
  }
  out.flush();
  // Files noted for the next download still give 1, because the folder does not match now.
  return t.allMatch() ? 0 : 1;
}

}  // namespace varnok
