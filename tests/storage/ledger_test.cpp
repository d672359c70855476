// The ledger of a download folder: recorded and read back, unusable ledgers,
// its names beside listed objects, the stale-copy rule and its rewrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"
#include "storage/local_path.h"

#include "storage/ledger_lines.h"
#include "test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;
using varnok::test::readAll;
using varnok::test::writeFile;
using varnok::test::utf8;

// Gives each test its own download folder, one level below the temporary folder, so that a test
// can put a file outside the download folder and still have it removed at the end.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = varnok::test::freshTempDir("varnok-ledger");
    dir_ = base_ / "dl";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(base_); }

  std::string folder() const { return utf8(dir_); }
  // Built with joinPath, so that the paths given to record and isStale are spelled like those in
  // the set that open passes on.
  std::string local(const std::string& relative) const { return joinPath(folder(), relative); }
  fs::path ledgerFile(int n = 0) const { return dir_ / ledgerFileName(n); }

  // Puts `content` at `relative` as a download would, and records it with `etag`.
  void download(Ledger& ledger, const std::string& relative, const std::string& content,
                const std::string& etag) {
    // The file has to be in place before record runs: the entry takes its modification time from
    // the file on disk, as the result carries only size, ETag and checksum.
    writeFile(fs::path(local(relative)), content);
    oss::DownloadResult result{static_cast<int64_t>(content.size()), etag,
                               oss::crc64(0, content)};
    // No error does not prove that a line was written, since a ledger with a problem returns the
    // same; tests that depend on the entry read it back. A failed assertion here leaves this
    // helper only, and the test goes on.
    ASSERT_EQ(ledger.record("data/" + relative, local(relative), result), std::nullopt);
  }

  // A ledger for a task whose listing holds `objects` (key "data/<relative>",
  // ETag), each stored at its relative path.
  std::unique_ptr<Ledger> open(const std::vector<std::pair<std::string, std::string>>& objects,
                               platform::FileSystem& fileSystem = platform::defaultFileSystem()) {
    // Both containers end with this function while the ledger lives on, so Ledger has to take over
    // what it needs in its constructor. The file system is used later by record and must outlive
    // the ledger. Listed sizes are all 0, so no result here may depend on them.
    std::vector<oss::ObjectSummary> listed;
    std::set<std::string> paths;
    for (const auto& [relative, etag] : objects) {
      listed.push_back(oss::ObjectSummary{"data/" + relative, 0, etag, ""});
      paths.insert(local(relative));
    }
    return std::make_unique<Ledger>(fileSystem, folder(), listed, paths);
  }

  fs::path base_;
  fs::path dir_;
};

TEST_F(LedgerTest, RecordsAsFilesCompleteAndReadsThemBack) {
  EXPECT_FALSE(fs::exists(ledgerFile())) << "nothing downloaded, nothing written";
  auto ledger = open({{"a.csv", "\"E1\""}, {"sub/b.bin", "\"E2\""}});
  EXPECT_FALSE(fs::exists(ledgerFile()));
  download(*ledger, "a.csv", "id,value\n1,2\n", "\"E1\"");
  // Each entry is on disk as soon as its file is recorded.
  EXPECT_EQ(readAll(ledgerFile()).find("sub/b.bin"), std::string::npos);
  download(*ledger, "sub/b.bin", "bytes", "\"E2\"");
  EXPECT_NE(readAll(ledgerFile()).find("\"path\":\"sub/b.bin\""), std::string::npos);
  EXPECT_TRUE(platform::isHidden(utf8(ledgerFile())));

  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->path, utf8(ledgerFile()));
  ASSERT_EQ(read->entries.size(), 2u);
  const LedgerEntry& a = read->entries[0];
  EXPECT_EQ(a.key, "data/a.csv");
  EXPECT_EQ(a.path, "a.csv");
  EXPECT_EQ(a.size, 13);
  EXPECT_EQ(a.etag, "\"E1\"");
  EXPECT_EQ(a.crc64, oss::crc64(0, "id,value\n1,2\n"));
  EXPECT_EQ(a.modified,
            platform::defaultFileSystem().fileStamp(local("a.csv")).value().modified);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(now - a.downloaded, 600);
  EXPECT_EQ(read->entries[1].path, "sub/b.bin");

  // A later task adds to it; the file downloaded again counts once, with its
  // newest entry.
  auto later = open({{"a.csv", "\"E3\""}});
  download(*later, "a.csv", "id,value\n9,9\n", "\"E3\"");
  read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[0].path, "sub/b.bin");
  EXPECT_EQ(read->entries[1].etag, "\"E3\"");
}

// The download folder as the user typed it: relative, with a trailing
// separator, the working folder itself.
TEST_F(LedgerTest, PathsAreRelativeToTheFolderHoweverItIsWritten) {
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  // Restores the working folder even when an assertion leaves the test early. It runs before
  // TearDown, which then does not have to delete the current folder, something Windows refuses.
  struct Restore {
    fs::path path;
    ~Restore() { fs::current_path(path); }
  } restore{previous};
  fs::create_directories("inner");
  for (const char* typed : {".", "./", "inner/..", "inner", "inner/", "./inner//"}) {
    SCOPED_TRACE(typed);
    const std::string localPath = joinPath(typed, "x/y.txt");
    writeFile(fs::path(localPath), "y");
    // Several spellings name one folder: the first three are the download folder itself, the
    // others "inner". Removing the ledger lets each spelling start afresh instead of adding to the
    // entries of the one before.
    fs::remove(fs::path(joinPath(typed, ledgerFileName(0))));
    Ledger ledger(platform::defaultFileSystem(), typed, {}, {localPath});
    ASSERT_EQ(ledger.record("k", localPath, oss::DownloadResult{1, "\"E\"", oss::crc64(0, "y")}),
              std::nullopt);
    auto read = readFolderLedger(platform::defaultFileSystem(), typed);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].path, "x/y.txt");
  }
}

// A copy is stale only when the ledger vouches that we put it there from
// another version and nobody has touched it since.
TEST_F(LedgerTest, StaleOnlyWhenUntouchedSinceAnotherVersion) {
  {
    // This ledger is closed before the files are changed and the second one opens, as between two
    // tasks. All six files are recorded with the same content and the ETag OLD, so the cases
    // differ only by what follows.
    auto first = open({});
    for (const char* name : {"same.txt", "replaced.txt", "edited.txt", "resized.txt",
                             "touched.txt", "noetag.txt"}) {
      download(*first, name, "v1", "\"OLD\"");
    }
  }
  // On disk and listed, but without an entry: nothing shows that the program put it there, so it
  // is kept.
  writeFile(fs::path(local("unknown.txt")), "v1");
  // The user's own changes: another content of the same size, another size,
  // the same content with another time.
  writeFile(fs::path(local("edited.txt")), "v9");
  // The new content has the old size, and a write within one tick of the file clock could leave
  // the old time as well. Moving the time ahead by five seconds makes the edit visible to a check
  // of size and time.
  fs::last_write_time(fs::path(local("edited.txt")),
                      fs::last_write_time(fs::path(local("replaced.txt"))) +
                          std::chrono::seconds(5));
  writeFile(fs::path(local("resized.txt")), "v1 and more");
  // Set back, not ahead: a time that differs in either direction means the file is no longer the
  // recorded copy, so a test for "newer" would not do.
  fs::last_write_time(fs::path(local("touched.txt")),
                      fs::last_write_time(fs::path(local("touched.txt"))) -
                          std::chrono::hours(1));
  // Only replaced.txt meets all conditions: it has an entry, its size and time are unchanged, and
  // the listed ETag NEW differs from the recorded OLD. An empty listed ETag gives nothing to
  // compare, so noetag.txt is kept. The cases below add gone.txt, which is neither listed,
  // recorded nor on disk.
  auto ledger = open({{"same.txt", "\"OLD\""},
                      {"replaced.txt", "\"NEW\""},
                      {"edited.txt", "\"NEW\""},
                      {"resized.txt", "\"NEW\""},
                      {"touched.txt", "\"NEW\""},
                      {"noetag.txt", ""},
                      {"unknown.txt", "\"NEW\""}});
  ASSERT_FALSE(ledger->problem().has_value());
  struct Case {
    const char* name;
    bool stale;
  };
  const Case cases[] = {
      {"same.txt", false},    {"replaced.txt", true}, {"edited.txt", false},
      {"resized.txt", false}, {"touched.txt", false}, {"noetag.txt", false},
      {"unknown.txt", false}, {"gone.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ledger->isStale(std::string("data/") + c.name, local(c.name)), c.stale);
  }
  // Another key stored at the same path (another folder of the bucket
  // downloaded here): the ETag still tells whether the bytes are those.
  EXPECT_FALSE(ledger->isStale("other/replaced.txt", local("replaced.txt")));
}

TEST_F(LedgerTest, UnusableLedgersLeaveTheTaskWithoutOneAndStayUntouched) {
  const std::string entry = encodeLedgerEntry(sampleEntry()).value();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string want;
    // Damage inside the ledger is Corrupt, and reaches the caller as the
    // decoder's error wrapped with the ledger's path; anything else is not
    // a ledger of ours.
    ErrorKind kind = ErrorKind::Permanent;
  };
  const std::vector<Case> cases = {
      {"a file of the user", [](const fs::path& p) { writeFile(p, "id,value\n"); },
       "not a ledger of this program"},
      {"a damaged line",
       [&](const fs::path& p) { writeFile(p, encodeLedgerHeader() + "{\"key\":\n" + entry); },
       "line 2", ErrorKind::Corrupt},
      {"a folder", [](const fs::path& p) { fs::create_directories(p); }, "not a regular file"},
      {"too large",
       [](const fs::path& p) {
         writeFile(p, encodeLedgerHeader());
         fs::resize_file(p, kMaxLedgerBytes + 1);
       },
       "larger than"},
      // 255 MiB of one line once took gigabytes to refuse.
      {"one endless line",
       [&](const fs::path& p) {
         writeFile(p, encodeLedgerHeader() + entry + "{\"key\":\"");
         fs::resize_file(p, fs::file_size(p) + (size_t{64} << 20));
       },
       "line 3: longer than 65536 bytes", ErrorKind::Corrupt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ledgerFile());
    c.make(ledgerFile());
    // What stands there, as far as it is cheap to compare.
    auto snapshot = [&] {
      if (!fs::is_regular_file(ledgerFile())) return std::string("not a file");
      const auto size = fs::file_size(ledgerFile());
      return size > 4096 ? std::to_string(size) : readAll(ledgerFile());
    };
    const std::string before = snapshot();
    auto ledger = open({{"a.csv", "\"E\""}});
    ASSERT_TRUE(ledger->problem().has_value());
    EXPECT_NE(ledger->problem()->message().find(c.want), std::string::npos)
        << ledger->problem()->message();
    writeFile(fs::path(local("a.csv")), "x");
    EXPECT_EQ(ledger->record("data/a.csv", local("a.csv"), {1, "\"E\"", 0}), std::nullopt);
    EXPECT_FALSE(ledger->isStale("data/a.csv", local("a.csv")));
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(ledgerFile(1))) << "no second ledger beside it";
    auto read = readFolderLedger(platform::defaultFileSystem(), folder());
    ASSERT_FALSE(read.has_value());
    for (const Error& err : {*ledger->problem(), read.error()}) {
      EXPECT_EQ(err.kind(), c.kind) << err.message();
      EXPECT_TRUE(err.message().starts_with(utf8(ledgerFile()) + ": ")) << err.message();
      if (c.kind == ErrorKind::Corrupt) {
        ASSERT_NE(err.cause(), nullptr) << err.message();
        EXPECT_EQ(err.cause()->kind(), ErrorKind::Corrupt);
        EXPECT_EQ(err.message(), utf8(ledgerFile()) + ": " + err.cause()->message());
      }
    }
  }
  fs::remove_all(ledgerFile());
  auto none = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
}

#ifndef _WIN32
// wine does not report links to Win32 calls; FIFOs are POSIX.
TEST_F(LedgerTest, OnlyARegularFileIsRead) {
  writeFile(base_ / "elsewhere.jsonl", ledgerText({sampleEntry()}));
  fs::create_symlink(base_ / "elsewhere.jsonl", ledgerFile());
  auto linked = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_FALSE(linked.has_value());
  EXPECT_NE(linked.error().message().find("not a regular file"), std::string::npos);
  fs::remove(ledgerFile());
  ASSERT_EQ(::mkfifo(ledgerFile().c_str(), 0644), 0);
  auto fifo = open({});  // would wait forever if it opened the FIFO for reading
  ASSERT_TRUE(fifo->problem().has_value());
  EXPECT_NE(fifo->problem()->message().find("not a regular file"), std::string::npos);
}
#endif

// The ledger never takes a listed object's name; a later task finds it again
// by its number, and a check finds the newest.
TEST_F(LedgerTest, TakesTheNextNameWhenAnObjectHasIt) {
  const std::string first = ledgerFileName(0);
  {
    // The listing holds the first ledger name, so the ledger has to move to number 1 before
    // anything is downloaded. At number 0 it would be overwritten when that object arrives two
    // lines below.
    auto ledger = open({{first, "\"L\""}, {"a.csv", "\"E\""}});
    download(*ledger, "a.csv", "a", "\"E\"");
    download(*ledger, first, "an object named like the ledger", "\"L\"");
  }
  EXPECT_EQ(readAll(ledgerFile(0)), "an object named like the ledger");
  ASSERT_TRUE(fs::exists(ledgerFile(1)));
  EXPECT_TRUE(platform::isHidden(utf8(ledgerFile(1))));
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->path, utf8(ledgerFile(1)));
  // The object named like a ledger is recorded as an ordinary file beside a.csv.
  EXPECT_EQ(read->entries.size(), 2u);

  // The object left the listing, its file stays: the ledger stays where it is.
  auto later = open({{"a.csv", "\"NEW\""}});
  // Number 0 is no longer listed, but its file is no ledger. The later task has to find number 1
  // by looking at the folder, and the stale answer for a.csv shows that its entries were really
  // read.
  EXPECT_FALSE(later->problem().has_value());
  EXPECT_TRUE(later->isStale("data/a.csv", local("a.csv")));

  // A delivery that takes every name: no ledger.
  std::vector<std::pair<std::string, std::string>> all;
  // Numbers run from 0 to kLedgerNames - 1; with all of them listed no name is left, and the task
  // goes without a ledger instead of taking an object's name.
  for (int n = 0; n < kLedgerNames; ++n) all.emplace_back(ledgerFileName(n), "\"X\"");
  auto crowded = open(all);
  ASSERT_TRUE(crowded->problem().has_value());
  EXPECT_NE(crowded->problem()->message().find("taken by a listed object"), std::string::npos);
}

// Where the system does not tell letter case apart, an object whose name
// differs from the ledger's in case only takes that name too.
TEST_F(LedgerTest, NamesAreComparedAsTheSystemComparesThem) {
  const std::string upper = ".VARNOK-VIRORIVI-LEDGER.JSONL";
  {
    // The object with the upper-case name is listed but not written, so the choice of name rests
    // on the listing and not on what is found on disk.
    auto ledger = open({{upper, "\"U\""}, {"a.csv", "\"E\""}});
    download(*ledger, "a.csv", "a", "\"E\"");
  }
  const int expected = hostNameRules() == NameRules::Windows ? 1 : 0;
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->path, utf8(ledgerFile(expected)));
}

TEST_F(LedgerTest, ALedgerDeliveredAsAnObjectIsNotTheFolders) {
  // Another folder's ledger, delivered among the objects.
  writeFile(ledgerFile(0), ledgerText({sampleEntry()}));
  // The file at number 0 is a well-formed ledger, yet its name is listed, so it counts as an
  // object. The new ledger starts at number 1, and the single entry at the end shows that a.csv
  // from the delivered ledger was not taken over.
  auto ledger = open({{ledgerFileName(0), "\"L\""}, {"b.csv", "\"B\""}});
  EXPECT_FALSE(ledger->problem().has_value());
  download(*ledger, "b.csv", "b", "\"B\"");
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->path, utf8(ledgerFile(1)));
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].path, "b.csv");
}

TEST_F(LedgerTest, RewrittenWhenTornOrMostlyOldLines) {
  {
    auto ledger = open({});
    // One ledger object appends and does not rewrite while it records: 100 lines for a.csv, one
    // for b.csv and the header make the 102 lines counted below.
    for (int i = 0; i < 100; ++i) {
      download(*ledger, "a.csv", std::string("v") + std::to_string(i), "\"E\"");
    }
    download(*ledger, "b.csv", "b", "\"E\"");
  }
  const std::string bloated = readAll(ledgerFile());
  ASSERT_EQ(std::count(bloated.begin(), bloated.end(), '\n'), 102);
  // A kill cut the last line short.
  writeFile(ledgerFile(), bloated + "{\"key\":\"data/c.c");
  {
    auto ledger = open({});
    EXPECT_FALSE(ledger->problem().has_value());
    const std::string rewritten = readAll(ledgerFile());
    // Opening did the rewrite, before anything was recorded. The header and the newest entries of
    // a.csv and b.csv remain, and the torn piece is gone; appending after it would have joined two
    // entries into one broken line.
    EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 3) << rewritten;
    EXPECT_TRUE(platform::isHidden(utf8(ledgerFile())));
    download(*ledger, "c.csv", "c", "\"E\"");
  }
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->entries.size(), 3u);
  EXPECT_EQ(read->entries[0].path, "a.csv");
  EXPECT_EQ(read->entries[0].size, 3);  // "v99"
  EXPECT_EQ(read->entries[2].path, "c.csv");

  // A few old lines are no reason to rewrite.
  const auto before = fs::last_write_time(ledgerFile());
  // A rewrite could produce the same text, so the modification time is compared as well: opening
  // an orderly ledger must not write to it.
  const std::string text = readAll(ledgerFile());
  { auto ledger = open({}); }
  EXPECT_EQ(readAll(ledgerFile()), text);
  EXPECT_EQ(fs::last_write_time(ledgerFile()), before);
}

// A rewrite keeps, per path, what a later task must still act on: the mark of
// a damaged file, and a placing line the file in place matches no more.
TEST_F(LedgerTest, ARewriteKeepsMarksAndUnsettledPlacingLines) {
  {
    auto ledger = open({});
    for (int i = 0; i < 100; ++i) download(*ledger, "old.csv", "v" + std::to_string(i), "\"E\"");
    download(*ledger, "damaged.csv", "d1", "\"E\"");
    download(*ledger, "unsettled.csv", "u1", "\"E1\"");
    // A new version about to be renamed there, which never was.
    ledger->placing("data/unsettled.csv", local("unsettled.csv"),
                    oss::PlacedFile{2, 1, "\"E2\"", oss::crc64(0, "u2")});
  }
  LedgerEntry mark = readFolderLedger(platform::defaultFileSystem(), folder()).value().entries[1];
  ASSERT_EQ(mark.path, "damaged.csv");
  mark.kind = LineKind::Damaged;
  mark.etag = "";
  std::ofstream(ledgerFile(), std::ios::app) << encodeLedgerEntry(mark).value();
  writeFile(fs::path(local("unsettled.csv")), "u9");  // neither version: unknown content

  auto ledger =
      open({{"old.csv", "\"E\""}, {"damaged.csv", "\"E\""}, {"unsettled.csv", "\"E1\""}});
  const std::string rewritten = readAll(ledgerFile());
  EXPECT_EQ(std::count(rewritten.begin(), rewritten.end(), '\n'), 5) << rewritten;
  EXPECT_TRUE(ledger->isDamaged(local("damaged.csv")));
  EXPECT_TRUE(ledger->isUnsettled(local("unsettled.csv")));
  EXPECT_FALSE(ledger->isDamaged(local("old.csv")));
  EXPECT_FALSE(ledger->isUnsettled(local("old.csv")));
  // Read again, the rewritten ledger says the same.
  auto again = open({});
  EXPECT_TRUE(again->isDamaged(local("damaged.csv")));
  EXPECT_TRUE(again->isUnsettled(local("unsettled.csv")));
  // Once the file is put in place, neither holds any more.
  download(*again, "damaged.csv", "d1", "\"E\"");
  download(*again, "unsettled.csv", "u2", "\"E2\"");
  EXPECT_FALSE(again->isDamaged(local("damaged.csv")));
  EXPECT_FALSE(again->isUnsettled(local("unsettled.csv")));
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_TRUE(read->unsettled.empty());
  for (const LedgerEntry& entry : read->entries) EXPECT_EQ(entry.kind, LineKind::Placed);
}

// A rewrite killed before its rename leaves the old ledger whole and its
// temporary file, which a later rewrite removes; unless a listed object bears
// that name.
TEST_F(LedgerTest, LeftoversOfAKilledRewrite) {
  {
    auto ledger = open({});
    // Leaves 99 outdated lines out of 100, which gives the next opening a reason to rewrite.
    for (int i = 0; i < 100; ++i) {
      download(*ledger, "a.csv", std::string("v") + std::to_string(i), "\"E\"");
    }
  }
  const std::string name = ledgerFileName(0) + ".tmp-999999-0-1";
  // Stands for the temporary file of a killed rewrite. Its time is then set back two hours, so
  // that it is plainly older than the rewrites this test causes.
  writeFile(dir_ / name, encodeLedgerHeader());
  fs::last_write_time(dir_ / name, fs::file_time_type::clock::now() - std::chrono::hours(2));
  { auto ledger = open({{name, "\"T\""}}); }
  EXPECT_TRUE(fs::exists(dir_ / name)) << "a listed object's file";
  // Now the name is no longer listed. Each round opens a new ledger, since rewriting happens on
  // opening, and adds one more outdated line, so that a rewrite comes due and clears the leftover.
  for (int i = 0; i < 100; ++i) {
    auto ledger = open({});
    download(*ledger, "a.csv", std::string("w") + std::to_string(i), "\"E\"");
  }
  { auto ledger = open({}); }
  EXPECT_FALSE(fs::exists(dir_ / name));
  auto read = readFolderLedger(platform::defaultFileSystem(), folder());
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->entries.size(), 1u);
}

TEST_F(LedgerTest, AFailedWriteIsReportedOnceAndEndsTheRecording) {
  test::FaultFileSystem faulty({test::FileFault{test::FaultOp::WriteFileAtomic, ".jsonl"}});
  // Opening succeeds although atomic writes of .jsonl files fail, because the file is created only
  // by the first record; that call is the one to return the error.
  auto ledger = open({}, faulty);
  writeFile(fs::path(local("a.csv")), "a");
  auto first = ledger->record("data/a.csv", local("a.csv"), {1, "\"E\"", 0});
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->message().find("No space left on device"), std::string::npos);
  // With the fault gone a second attempt would succeed. The missing error and the missing file
  // together show that the ledger has stopped recording and does not try again.
  faulty.setFaults({});
  EXPECT_EQ(ledger->record("data/a.csv", local("a.csv"), {1, "\"E\"", 0}), std::nullopt);
  EXPECT_FALSE(fs::exists(ledgerFile()));
}

}  // namespace
}  // namespace varnok::storage
