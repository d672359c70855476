// The check of a download folder against its ledger, file by file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/forwarding_file_system.h"
#include "platform/filesystem.h"
#include "storage/folder_lock.h"
#include "storage/ledger.h"
#include "storage/local_path.h"
#include "storage/verify.h"

#include "test_support.h"

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;
using varnok::test::readAll;
using varnok::test::utf8;
using varnok::test::writeFile;

// Keeps what verifyFolder reports, so that a test can compare it after the call. An empty started_
// afterwards shows that the check failed before it announced any totals.
class Recorder final : public VerifyObserver {
 public:
  void started(const VerifyTotals& totals) override { started_ = totals; }
  // Both counts may stand still between two calls but must not go back. The last values are kept,
  // so a test can tell how far the check came.
  void progress(size_t filesDone, int64_t bytesDone) override {
    EXPECT_GE(filesDone, lastFiles);
    EXPECT_GE(bytesDone, lastBytes);
    lastFiles = filesDone;
    lastBytes = bytesDone;
  }
  // The path is copied out of the entry behind the pointer, so the record does not depend on how
  // long that entry lives. Size and CRC are taken as reported, which pins them for each verdict:
  // OtherCrc comes with size 0, OtherSize with CRC 0, and Missing and Unreadable with both 0.
  void mismatch(const FileCheck& check) override {
    mismatches.push_back({check.entry->path, check.verdict, check.size, check.crc64});
  }

  struct Seen {
    std::string path;
    Verdict verdict;
    int64_t size;
    uint64_t crc64;
    bool operator==(const Seen&) const = default;
  };
  // Tells "never started" apart from "started with zero files", which plain totals could not.
  std::optional<VerifyTotals> started_;
  std::vector<Seen> mismatches;
  size_t lastFiles = 0;
  int64_t lastBytes = 0;
};

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = varnok::test::freshTempDir("varnok-verify");
    dir_ = base_ / "dl";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string folder() const { return utf8(dir_); }

  // Puts the files in place as a download task does, with their ledger.
  void downloaded(const std::vector<std::pair<std::string, std::string>>& files) {
    // The ledger is given the full paths of the whole batch when it is made, so they are collected
    // before the first file is written.
    std::set<std::string> paths;
    for (const auto& [relative, content] : files) paths.insert(joinPath(folder(), relative));
    Ledger ledger(platform::defaultFileSystem(), folder(), {}, paths);
    for (const auto& [relative, content] : files) {
      const fs::path path = dir_ / fs::path(std::u8string(relative.begin(), relative.end()));
      fs::create_directories(path.parent_path());
      // The stream is a temporary: it is closed at the end of this statement, so the content is in
      // the file before its line is recorded.
      std::ofstream(path, std::ios::binary) << content;
      // The recorded size and CRC come from the content in memory, not from the file, so later
      // changes on disk are measured against what was meant to be there.
      ASSERT_EQ(ledger.record("data/" + relative, joinPath(folder(), relative),
                              {static_cast<int64_t>(content.size()), "\"E\"",
                               oss::crc64(0, content)}),
                std::nullopt);
    }
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(VerifyTest, ReportsEachFileThatNoLongerMatches) {
  const std::string big = varnok::test::randomBytes(9 * 1024 * 1024 + 7, 3);  // several reads
  const std::vector<std::pair<std::string, std::string>> files = {
      {"a.csv", "id,value\n1,2\n"}, {"sub/big.bin", big}, {"中文/文件.txt", "你好"},
      {"empty.txt", ""}};
  using Change = std::function<void(const fs::path&)>;
  // Flips the lowest bit of one byte and leaves the size alone, so only the CRC can give the
  // change away. The seekp is needed because a stream must be repositioned between a read and a
  // write, and because get has moved past the byte.
  auto flipByte = [](size_t at) {
    return Change([at](const fs::path& dir) {
      std::fstream file(dir / "sub/big.bin", std::ios::in | std::ios::out | std::ios::binary);
      file.seekg(static_cast<std::streamoff>(at));
      char c = 0;
      file.get(c);
      file.seekp(static_cast<std::streamoff>(at));
      file.put(static_cast<char>(c ^ 1));
    });
  };
  struct Case {
    const char* name;
    Change change;
    std::vector<Recorder::Seen> want;
  };
  const int64_t bigSize = static_cast<int64_t>(big.size());
  // The same flips made in memory give the CRC that the check must report for the damaged file:
  // the one it found, not the one in the ledger.
  std::string flippedFirst = big;
  flippedFirst[0] ^= 1;
  std::string flippedLast = big;
  flippedLast.back() ^= 1;
  const std::vector<Case> cases = {
      {"clean", [](const fs::path&) {}, {}},
      {"a flipped first byte", flipByte(0),
       {{"sub/big.bin", Verdict::OtherCrc, 0, oss::crc64(0, flippedFirst)}}},
      {"a flipped last byte", flipByte(big.size() - 1),
       {{"sub/big.bin", Verdict::OtherCrc, 0, oss::crc64(0, flippedLast)}}},
      {"truncated", [&](const fs::path& dir) { fs::resize_file(dir / "sub/big.bin", 4096); },
       {{"sub/big.bin", Verdict::OtherSize, 4096, 0}}},
      {"grown", [&](const fs::path& dir) { fs::resize_file(dir / "a.csv", 100); },
       {{"a.csv", Verdict::OtherSize, 100, 0}}},
      {"missing",
       [](const fs::path& dir) { fs::remove(dir / fs::path(u8"中文/文件.txt")); },
       {{"中文/文件.txt", Verdict::Missing, 0, 0}}},
      {"its folder missing", [](const fs::path& dir) { fs::remove_all(dir / "sub"); },
       {{"sub/big.bin", Verdict::Missing, 0, 0}}},
      {"a folder in its place",
       [](const fs::path& dir) {
         // The name still exists but is no regular file, so the verdict is Unreadable and not
         // Missing.
         fs::remove(dir / "empty.txt");
         fs::create_directory(dir / "empty.txt");
       },
       {{"empty.txt", Verdict::Unreadable, 0, 0}}},
      {"two at once",
       [](const fs::path& dir) {
         fs::remove(dir / "a.csv");
         fs::resize_file(dir / "empty.txt", 1);
       },
       {{"a.csv", Verdict::Missing, 0, 0}, {"empty.txt", Verdict::OtherSize, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a fresh folder and ledger, so neither the damage nor the marks of the
    // row before reach it.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    downloaded(files);
    c.change(dir_);
    Recorder recorder;
    auto totals = verifyFolder(platform::defaultFileSystem(), folder(), recorder);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    ASSERT_TRUE(recorder.started_.has_value());
    EXPECT_EQ(recorder.started_->files, 4u);
    // a.csv has 13 bytes, the two Chinese characters take 6 in UTF-8, and empty.txt adds none.
    // These totals come from the ledger's sizes: they are the same in the rows where a file is
    // missing or cut short.
    EXPECT_EQ(recorder.started_->bytes, bigSize + 13 + 6);
    EXPECT_EQ(totals->ledgerPath, joinPath(folder(), ledgerFileName(0)));
    // The comparison includes the order: with two files damaged at once, a.csv is reported before
    // empty.txt, as they were recorded.
    EXPECT_EQ(recorder.mismatches, c.want);
    EXPECT_EQ(totals->allMatch(), c.want.empty());
    EXPECT_EQ(totals->missing + totals->otherSize + totals->otherCrc + totals->unreadable,
              c.want.size());
    // A file counts as done whatever its verdict, so the count reaches 4 even when some are
    // missing. The byte count is checked for the clean row alone.
    EXPECT_EQ(recorder.lastFiles, 4u);
    if (c.want.empty()) {
      EXPECT_EQ(recorder.lastBytes, bigSize + 13 + 6);
    }
  }
}

// One recorder serves all three calls, so the last expectation shows that none of them got as far
// as started. A missing ledger and a missing folder are both NotFound, while a damaged ledger must
// be some other kind.
TEST_F(VerifyTest, WithoutAReadableLedgerNothingIsChecked) {
  Recorder recorder;
  auto none = verifyFolder(platform::defaultFileSystem(), folder(), recorder);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  auto noFolder = verifyFolder(platform::defaultFileSystem(), utf8(base_ / "nowhere"), recorder);
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_EQ(noFolder.error().kind(), ErrorKind::NotFound);

  downloaded({{"a.csv", "a"}});
  // The line ends with a newline, so it is a complete but invalid line and not the torn tail of an
  // interrupted append, which is tolerated. With one file recorded it is the third line of the
  // ledger, the number the message must name.
  std::ofstream(dir_ / ledgerFileName(0), std::ios::app) << "{\"key\":\"../../etc/passwd\"}\n";
  auto damaged = verifyFolder(platform::defaultFileSystem(), folder(), recorder);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_NE(damaged.error().kind(), ErrorKind::NotFound);
  EXPECT_NE(damaged.error().message().find("line 3"), std::string::npos)
      << damaged.error().message();
  EXPECT_FALSE(recorder.started_.has_value());
}

// A read the disk refuses makes that file unreadable, and the check goes on
// with the others; a ledger the disk refuses to read is no missing ledger.
TEST_F(VerifyTest, AReadTheDiskRefusesIsNoMismatchOfTheFile) {
  const std::string big = varnok::test::randomBytes(2 * 1024 * 1024 + 5, 4);  // several reads
  downloaded({{"a.csv", "id,value\n1,2\n"}, {"sub/big.bin", big}, {"empty.txt", ""}});
  struct Case {
    const char* name;
    // The number in the fault says where reading fails: 0 is the very first read, 3 lies inside
    // the big file.
    test::FileFault fault;
    std::vector<Recorder::Seen> want;
  };
  const Case cases[] = {
      {"in the middle of a file", {test::FaultOp::SequentialRead, "big.bin", 3},
       {{"sub/big.bin", Verdict::Unreadable, 0, 0}}},
      {"the first read of an empty file", {test::FaultOp::SequentialRead, "empty.txt", 0},
       {{"empty.txt", Verdict::Unreadable, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultFileSystem disk({c.fault});
    Recorder recorder;
    auto totals = verifyFolder(disk, folder(), recorder);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(recorder.mismatches, c.want);
    EXPECT_EQ(totals->unreadable, 1u);
    // The unreadable file is counted as done too, so all 3 files are reached after the refused
    // read.
    EXPECT_EQ(recorder.lastFiles, 3u);
  }

  // The kind must be LocalIO: NotFound would tell the caller that the folder has no ledger, though
  // it is there and could not be read.
  test::FaultFileSystem disk({{test::FaultOp::SequentialRead, ledgerFileName(0), 0}});
  Recorder recorder;
  auto refused = verifyFolder(disk, folder(), recorder);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ErrorKind::LocalIO) << refused.error().message();
  EXPECT_FALSE(recorder.started_.has_value());
}

// A link at a path the ledger names leads wherever it was made to lead: it is
// reported, never read, even when it leads to the very bytes the ledger has.
TEST_F(VerifyTest, ALinkInPlaceOfAFileIsUnreadable) {
  downloaded({{"a.csv", "id,value\n1,2\n"}, {"b.csv", "bee"}});
  // The target holds exactly the recorded bytes, so a check that followed the link would find a
  // match and report nothing.
  writeFile(base_ / "outside.csv", "id,value\n1,2\n");
  fs::remove(dir_ / "a.csv");
  std::error_code linkError;
  fs::create_symlink(base_ / "outside.csv", dir_ / "a.csv", linkError);
  // Windows lets only administrators and developer mode create links, and
  // wine shows none to Win32 calls.
  if (linkError || !fs::is_symlink(dir_ / "a.csv")) GTEST_SKIP() << "no symbolic link";
  if (test::kWindows) GTEST_SKIP() << "links are not shown to Win32 calls under wine";
  Recorder recorder;
  auto totals = verifyFolder(platform::defaultFileSystem(), folder(), recorder);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(recorder.mismatches,
            (std::vector<Recorder::Seen>{{"a.csv", Verdict::Unreadable, 0, 0}}));
  EXPECT_EQ(totals->unreadable, 1u);
  // An unreadable file is reported but is not counted among those to repair.
  EXPECT_EQ(totals->toRepair(), 0u);
}

// What the check found is marked in the ledger for the next download: once,
// in one append, also when the ledger ended in a torn line; never while a
// download holds the folder.
TEST_F(VerifyTest, MismatchesAreMarkedInTheLedgerForTheNextDownload) {
  const std::string ledgerPath = joinPath(folder(), ledgerFileName(0));
  // A file system that cannot lock (some network file systems).
  class NoLocks final : public test::ForwardingFileSystem {
   public:
    NoLocks() : ForwardingFileSystem(platform::defaultFileSystem()) {}
    // Only the locking fails; everything else goes to the real file system, so the check itself
    // can still run to its end.
    Result<platform::LockAttempt> tryLockFile(const std::string& path) override {
      return fail("lock " + path + ": Function not implemented", ErrorKind::LocalIO);
    }
  } noLocks;
  struct Case {
    const char* name;
    // Runs after the files are damaged and just before the check, so it sets the state that the
    // check meets.
    std::function<void()> before;
    bool marked;
    bool locks = true;  // whether the file system can lock the folder
  };
  // Lives outside the table so that the lock taken inside a row's function is still held while the
  // check runs.
  std::unique_ptr<FolderLock> held;
  const Case cases[] = {
      {"plain", [] {}, true},
      {"the ledger ends in a torn line",
       [&] { std::ofstream(fs::path(ledgerPath), std::ios::app) << "{\"key\":\"da"; }, true},
      {"a download holds the folder",
       [&] {
         auto attempt = lockDownloadFolder(platform::defaultFileSystem(), folder());
         ASSERT_TRUE(attempt.has_value() && attempt->lock);
         held = std::move(attempt->lock);
       },
       false},
      {"the folder cannot be locked", [] {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Frees the lock of the row before, as this row needs an unlocked folder unless it takes the
    // lock itself.
    held.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    downloaded({{"a.csv", "id,value\n1,2\n"}, {"b.csv", "bee"}, {"c.csv", "sea"}});
    // One digit changes and the length stays 13, so this is a CRC mismatch, while b.csv will be
    // missing and c.csv stays intact. That makes two files to repair and one that must get no
    // mark.
    writeFile(dir_ / "a.csv", "id,value\n1,3\n");
    fs::remove(dir_ / "b.csv");
    c.before();
    // Read after the row's own change, so the rows without marks can show that the check left the
    // ledger as it was, byte for byte.
    const std::string before = readAll(fs::path(ledgerPath));
    Recorder recorder;
    auto totals =
        verifyFolder(c.locks ? platform::defaultFileSystem() : noLocks, folder(), recorder);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(totals->toRepair(), 2u);
    // The findings are the same whether or not they could be written down; notNoted is set exactly
    // when the marks were not made.
    EXPECT_EQ(totals->notNoted.has_value(), !c.marked);
    auto read = readFolderLedger(platform::defaultFileSystem(), folder());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // For the torn row this shows that the marks were not glued onto the unfinished line: the
    // ledger reads without error and has no torn tail left.
    EXPECT_FALSE(read->tornTail);
    std::vector<std::pair<std::string, LineKind>> kinds;
    for (const LedgerEntry& entry : read->entries) kinds.emplace_back(entry.path, entry.kind);
    using Kinds = std::vector<std::pair<std::string, LineKind>>;
    if (!c.marked) {
      EXPECT_EQ(kinds, (Kinds{{"a.csv", LineKind::Placed},
                              {"b.csv", LineKind::Placed},
                              {"c.csv", LineKind::Placed}}));
      EXPECT_EQ(readAll(fs::path(ledgerPath)), before);
      continue;
    }
    // In the order of their lines: the marks come last.
    EXPECT_EQ(kinds, (Kinds{{"c.csv", LineKind::Placed},
                            {"a.csv", LineKind::Damaged},
                            {"b.csv", LineKind::Damaged}}));
    // The marks keep what the file should be.
    EXPECT_EQ(read->entries[1].size, 13);
    // Size 13 and this CRC belong to the original content, not to the changed file, so the mark
    // still says what a good copy looks like.
    EXPECT_EQ(read->entries[1].crc64, oss::crc64(0, "id,value\n1,2\n"));
    // A second check reports them again and adds nothing.
    const std::string marked = readAll(fs::path(ledgerPath));
    Recorder again;
    totals = verifyFolder(platform::defaultFileSystem(), folder(), again);
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(again.mismatches, recorder.mismatches);
    EXPECT_FALSE(totals->notNoted.has_value());
    // An equal text means that files already marked as damaged get no second mark, so repeated
    // checks do not make the ledger grow.
    EXPECT_EQ(readAll(fs::path(ledgerPath)), marked);
  }
}

// A download that put a file in place again after the check read it (the
// check runs without the folder's lock): that file is not marked, the others
// are.
TEST_F(VerifyTest, AFileFetchedAgainDuringTheCheckIsNotMarked) {
  downloaded({{"a.csv", "id,value\n1,2\n"}, {"b.csv", "bee"}});
  writeFile(dir_ / "a.csv", "id,value\n1,3\n");
  writeFile(dir_ / "b.csv", "bea");
  // The download ends just before the check takes the lock for its marks.
  class DownloadMeanwhile final : public test::ForwardingFileSystem {
   public:
    explicit DownloadMeanwhile(std::function<void()> download)
        : ForwardingFileSystem(platform::defaultFileSystem()), download_(std::move(download)) {}
    Result<platform::LockAttempt> tryLockFile(const std::string& path) override {
      // The exchange empties the member before the call, so the download runs once, at the first
      // attempt to lock, and later attempts go straight through.
      if (download_) std::exchange(download_, nullptr)();
      return ForwardingFileSystem::tryLockFile(path);
    }

   private:
    std::function<void()> download_;
  } meanwhile([&] { downloaded({{"a.csv", "id,value\n1,2\n"}}); });
  Recorder recorder;
  auto totals = verifyFolder(meanwhile, folder(), recorder);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  // Both files were damaged when they were read, so the totals still count a.csv although it is
  // whole again by the time the marks are written.
  EXPECT_EQ(totals->toRepair(), 2u) << "what the check found";
  EXPECT_FALSE(totals->notNoted.has_value());
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  std::vector<std::pair<std::string, LineKind>> kinds;
  // The second download gave a.csv a new line after the one of b.csv, and the mark for b.csv came
  // after that, so a.csv stands first and is still Placed.
  for (const LedgerEntry& entry : read->entries) kinds.emplace_back(entry.path, entry.kind);
  EXPECT_EQ(kinds, (std::vector<std::pair<std::string, LineKind>>{
                       {"a.csv", LineKind::Placed}, {"b.csv", LineKind::Damaged}}));
}

}  // namespace
}  // namespace varnok::storage
