/*
 * Checks the step that compares planned downloads with what is on disk and splits them into
 * skipped and pending. Each test builds a real temporary folder, runs planFiles over a made-up
 * listing, hands plan and ledger to sizeFiles, and reads the resulting counts, sizes and events.
 * The plan has to come first, because the ledger and the expected work paths are built from its
 * local paths. Skipping also cleans up: a leftover resume record of a skipped object is removed.
 */
#include "storage/pending_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "oss/checkpoint.h"
#include "platform/filesystem.h"
#include "storage/event_log.h"
#include "storage/ledger.h"

#include "test_support.h"

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;

// What stands at a listed object's local path decides whether the run
// fetches it: only a file (or a link to one) of the object's very size is a
// copy already in place.
TEST(SizeFiles, OnlyAFileOfTheObjectsSizeIsSkipped) {
  // The listed object has 5 bytes, so the files written below hold 5, 4 or 6 bytes to sit at and
  // on either side of that size.
  enum class Local { Absent, SameSize, Smaller, Larger, Folder, LinkToSameSize };
  struct Case {
    const char* name;
    Local local;
    bool skipped;
  };
  const Case cases[] = {
      {"nothing there", Local::Absent, false},
      {"a file of the object's size", Local::SameSize, true},
      {"a shorter file: a cut-off copy", Local::Smaller, false},
      {"a longer file is no copy either: fetched and replaced", Local::Larger, false},
      {"a folder, whatever its size", Local::Folder, false},
      {"a link to a file of the object's size", Local::LinkToSameSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = test::freshTempDir("varnok-size");
    const fs::path target = dir / "a.bin";
    switch (c.local) {
      case Local::Absent: break;
      case Local::SameSize: test::writeFile(target, "12345"); break;
      case Local::Smaller: test::writeFile(target, "1234"); break;
      case Local::Larger: test::writeFile(target, "123456"); break;
      case Local::Folder: fs::create_directories(target / "x"); break;
      case Local::LinkToSameSize: {
        test::writeFile(dir / "elsewhere", "12345");
        std::error_code ec;
        // The error_code overload reports failure without throwing, so a user who may not create
        // links skips this case instead of failing the test.
        fs::create_symlink(dir / "elsewhere", target, ec);
        if (!ec) break;
        fs::remove_all(dir);  // a system without links for this user
        // Inside the switch, continue still moves the for loop on and bypasses the cleanup at its
        // end, hence the removal just above.
        continue;
      }
    }
    const std::vector<oss::ObjectSummary> listed{{"d/a.bin", 5, "\"e\"", ""}};
    const FilePlan plan = planFiles(test::utf8(dir), "d/", listed);
    ASSERT_EQ(plan.files.size(), 1u);
    Ledger ledger(platform::defaultFileSystem(), test::utf8(dir), listed,
                  {plan.files[0].localPath});
    EventLog log;
    const PendingFiles pending =
        sizeFiles(platform::defaultFileSystem(), plan, ledger, 1000, log);
    EXPECT_EQ(pending.plan.listedFiles, 1u);
    EXPECT_EQ(pending.plan.skippedFiles, c.skipped ? 1 : 0);
    EXPECT_EQ(pending.plan.pendingFiles, c.skipped ? 0u : 1u);
    // The two sizes do not overlap: completedSize holds skipped bytes and totalSize only pending
    // ones. The 5 bytes therefore appear in exactly one of them.
    EXPECT_EQ(pending.plan.completedSize, c.skipped ? 5 : 0);
    EXPECT_EQ(pending.plan.totalSize, c.skipped ? 0 : 5);
    EXPECT_EQ(log.events(), c.skipped ? std::vector<std::string>{"skipped d/a.bin"}
                                      : std::vector<std::string>{});
    if (!c.skipped) {
      ASSERT_EQ(pending.files.size(), 1u);
      EXPECT_EQ(pending.files[0].Key, "d/a.bin");
      // files, localPaths and workPaths run in parallel, with one index meaning the same object in
      // all three.
      EXPECT_EQ(pending.localPaths[0], plan.files[0].localPath);
      EXPECT_EQ(pending.workPaths[0], workPathFor(plan.files[0].localPath, plan.localPaths));
    }
    fs::remove_all(dir);
  }
}

// A skipped object fetched in parts loses the resume record a killed run
// left; a skipped small one has none, and a pending one keeps its own.
TEST(SizeFiles, ASkippedObjectInPartsLosesItsLeftoverRecord) {
  const fs::path dir = test::freshTempDir("varnok-size");
  const std::vector<oss::ObjectSummary> listed{{"d/big", 5, "\"e\"", ""},
                                               {"d/pending", 5, "\"e\"", ""}};
  const FilePlan plan = planFiles(test::utf8(dir), "d/", listed);
  ASSERT_EQ(plan.files.size(), 2u);
  std::vector<std::string> records;
  for (const PlannedFile& planned : plan.files) {
    // The record's path derives from the work path, not from the final one, so the test has to go
    // through workPathFor to hit the same file.
    records.push_back(oss::checkpointPathFor(workPathFor(planned.localPath, plan.localPaths)));
    test::writeFile(records.back(), "record");
  }
  // Only "big" gets its 5 bytes on disk and is skipped; "d/pending" has a record but no local
  // file.
  test::writeFile(dir / "big", "12345");
  Ledger ledger(platform::defaultFileSystem(), test::utf8(dir), listed,
                {plan.files[0].localPath, plan.files[1].localPath});
  EventLog log;
  // With 4 as the limit, both 5-byte objects count as fetched in parts. The test above passes
  // 1000, which keeps its object small.
  const PendingFiles pending = sizeFiles(platform::defaultFileSystem(), plan, ledger, 4, log);
  EXPECT_EQ(pending.files.size(), 1u);
  EXPECT_FALSE(fs::exists(records[0]));
  EXPECT_TRUE(fs::exists(records[1]));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnok::storage
