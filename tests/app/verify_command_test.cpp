// `--verify [FOLDER]`: its lines and its exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "oss/crc64.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"
#include "storage/local_path.h"
#include "verify_command.h"

#include "test_support.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using storage::joinPath;
using varnok::test::utf8;

// Each test starts from a fresh temporary folder holding three small files and a ledger that
// records their sizes and CRC-64 values. The tests then damage files, the ledger or the arguments
// and compare the command's exact text and status. Status 0 means everything matched, 1 that some
// file did not, and 2 that no check could be made; an empty optional means the arguments belong to
// something else. Steps within a test build on each other, since the folder is rebuilt only
// between tests.
class VerifyCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = varnok::test::freshTempDir("varnok-verify-command");
    folder_ = utf8(base_ / "dl");
    fs::create_directories(base_ / "dl");
    std::set<std::string> paths;
    // The ledger takes the whole set of local paths when it is constructed, so the set is complete
    // before the first record.
    for (const auto& [relative, content] : files_) paths.insert(joinPath(folder_, relative));
    storage::Ledger ledger(platform::defaultFileSystem(), folder_, {}, paths);
    for (const auto& [relative, content] : files_) {
      // The temporary stream closes at the end of this statement, so the bytes are on disk before
      // the file is recorded.
      std::ofstream(base_ / "dl" / relative, std::ios::binary) << content;
      // An empty optional is success here. A fatal failure in SetUp makes gtest skip the test
      // body, so no test runs on a half-filled ledger.
      ASSERT_EQ(ledger.record("data/" + relative, joinPath(folder_, relative),
                              {static_cast<int64_t>(content.size()), "\"E\"",
                               oss::crc64(0, content)}),
                std::nullopt);
    }
  }
  void TearDown() override { fs::remove_all(base_); }

  // Keeps only the text of the latest call in `out_`, so each expectation sees one run and never
  // the output of an earlier one.
  std::optional<int> run(const std::vector<std::string>& args, bool progressLine = false) {
    std::ostringstream out;
    std::optional<int> status = runVerifyCommand(args, out, progressLine);
    out_ = out.str();
    return status;
  }

  // The sizes are 13, 5 and 4 bytes, which gives the 22.00 B in the summaries; changing any
  // content changes those expected texts.
  const std::vector<std::pair<std::string, std::string>> files_ = {
      {"a.csv", "id,value\n1,2\n"}, {"b.bin", "bytes"}, {"c.txt", "text"}};
  fs::path base_;
  std::string folder_;
  std::string out_;
};

TEST_F(VerifyCommandTest, LinesAndExitStatus) {
  const std::string ledger = joinPath(folder_, storage::ledgerFileName(0));
  EXPECT_EQ(run({"--verify", folder_}), 0);
  EXPECT_EQ(out_, "Verified 3 files (22.00 B) against " + ledger + ": all match\n");

  // One digit changes and the length stays 13 bytes, so only the checksum can tell this file from
  // the recorded one.
  std::ofstream(base_ / "dl" / "a.csv", std::ios::binary) << "id,value\n1,3\n";
  fs::remove(base_ / "dl" / "b.bin");
  fs::resize_file(base_ / "dl" / "c.txt", 2);
  EXPECT_EQ(run({"--verify", folder_}), 1);
  // The summary still says 3 files and 22.00 B although one file is gone and another is cut to 2
  // bytes: the totals are those of the ledger, not of the disk.
  EXPECT_EQ(out_, "CRC-64 differs: " + joinPath(folder_, "a.csv") + " (" +
                      std::to_string(oss::crc64(0, "id,value\n1,3\n")) + ", the ledger has " +
                      std::to_string(oss::crc64(0, "id,value\n1,2\n")) + ")\n" +
                      "Missing: " + joinPath(folder_, "b.bin") + "\n" +
                      "Size differs: " + joinPath(folder_, "c.txt") +
                      " (2 bytes, the ledger has 4)\n" + "Verified 3 files (22.00 B) against " +
                      ledger + ": 1 missing, 1 of another size, 1 with another CRC-64, "
                      "0 unreadable\n"
                      "The next download of this folder fetches the 3 missing or damaged files "
                      "again.\n");

  // A directory takes the file's name, so the path exists but has no content to check. That counts
  // as a damaged file, status 1, not as a failed command.
  fs::remove_all(base_ / "dl" / "c.txt");
  fs::create_directory(base_ / "dl" / "c.txt");
  EXPECT_EQ(run({"--verify", folder_}), 1);
  EXPECT_NE(out_.find("Unreadable: "), std::string::npos) << out_;
  EXPECT_NE(out_.find("c.txt: not a regular file\n"), std::string::npos) << out_;

  // The header, three files and the three marks of the check before.
  std::ofstream(ledger, std::ios::app) << "garbage\n";
  EXPECT_EQ(run({"--verify", folder_}), 2);
  EXPECT_EQ(out_, "Cannot read the ledger: " + ledger + ": line 8: not JSON\n");

  // This folder is never created; a missing folder is reported in the same way as one without a
  // ledger.
  const std::string empty = utf8(base_ / "empty");
  EXPECT_EQ(run({"--verify", empty}), 2);
  EXPECT_EQ(out_, "No ledger in " + empty +
                      ": nothing to verify (only folders downloaded by this program have one)\n");
}

TEST_F(VerifyCommandTest, TheFolderIsDownloadsUnlessNamed) {
  const fs::path previous = fs::current_path();
  fs::current_path(base_);
  // Restores the working directory even when an assertion leaves the test early, and does so
  // before TearDown removes `base_`, which is the current directory until then.
  struct Restore {
    fs::path path;
    ~Restore() { fs::current_path(path); }
  } restore{previous};
  EXPECT_EQ(run({"--verify"}), 2);
  EXPECT_NE(out_.find("No ledger in downloads:"), std::string::npos) << out_;
  // Once renamed, the files no longer exist under the paths they were recorded with, so status 0
  // needs the ledger's entries to be found relative to the folder being verified.
  fs::rename(base_ / "dl", base_ / "downloads");
  EXPECT_EQ(run({"--verify"}), 0) << out_;
}

// Only a first argument of exactly `--verify` claims the command line. Otherwise the result is
// empty and nothing is printed, whereas one folder too many is still claimed and answered with the
// usage and status 2.
TEST_F(VerifyCommandTest, OtherArgumentsAreNotItsOwn) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--help"}, {"downloads", "--verify"}, {"--verify=dl"}}) {
    EXPECT_EQ(run(args), std::nullopt);
    EXPECT_EQ(out_, "");
  }
  EXPECT_EQ(run({"--verify", "a", "b"}), 2);
  EXPECT_EQ(out_, "Usage: varnok-virorivi --verify [FOLDER]\n");
}

// On a terminal a progress line shows; it is erased before every other line.
TEST_F(VerifyCommandTest, TheProgressLineGivesWayToTheOtherLines) {
  fs::remove(base_ / "dl" / "b.bin");
  EXPECT_EQ(run({"--verify", folder_}, true), 1);
  ASSERT_NE(out_.find("\rVerifying: "), std::string::npos) << out_;
  // Whatever was drawn, each line of text starts at the beginning of a clean line.
  const size_t missing = out_.find("Missing: ");
  ASSERT_NE(missing, std::string::npos);
  // The erasing sequence ends in a carriage return, so the character just before the text shows
  // that the progress line was cleared first.
  EXPECT_EQ(out_[missing - 1], '\r');
  const size_t summary = out_.find("Verified 3 files");
  // Either character is right: a carriage return if a progress line was drawn again after the
  // missing file, a newline if the summary directly follows that file's line.
  EXPECT_TRUE(out_[summary - 1] == '\r' || out_[summary - 1] == '\n');
  EXPECT_TRUE(out_.ends_with("unreadable\nThe next download of this folder fetches the 1 "
                             "missing or damaged file again.\n"))
      << out_;
}

}  // namespace
}  // namespace varnok
