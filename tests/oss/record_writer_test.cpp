#include "oss/record_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "oss/checkpoint.h"
#include "platform/fault_file_system.h"
#include "platform/filesystem.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kStep = 1000;

class RecordWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::freshTempDir("varnok-record");
    path_ = (dir_ / "file.bin.temp.vvcp").string();
    disk_.setBeforeAtomicWrite([this] { onSave(); });
  }
  void TearDown() override { fs::remove_all(dir_); }

  RecordWriter writer(bool enabled = true) {
    CheckpointRecord start{"delivery", "file.bin", "/out/file.bin", "/out/file.bin.temp",
                           100 * kStep, "Mon, 01 Jan 2024 00:00:00 GMT", "\"e1\"", 10 * kStep,
                           {}, {}};
    return RecordWriter(disk_, path_, start, enabled, kStep);
  }

  // The record on disk; fails the test when there is none or it is damaged.
  CheckpointRecord saved() {
    auto read = readCheckpointFile(disk_, path_);
    EXPECT_TRUE(read && *read) << (read ? "no record" : read.error().message());
    return read && *read ? **read : CheckpointRecord{};
  }

  // Saves begun so far; the first one waits until releaseFirstSave() when
  // holdFirstSave() was called.
  int saves() {
    std::scoped_lock lock(mu_);
    return saves_;
  }
  void holdFirstSave() {
    std::scoped_lock lock(mu_);
    holdFirst_ = true;
  }
  void releaseFirstSave() {
    std::scoped_lock lock(mu_);
    holdFirst_ = false;
    changed_.notify_all();
  }
  bool waitUntil(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(10), done);
  }

  fs::path dir_;
  std::string path_;
  test::FaultFileSystem disk_;
  std::mutex mu_;
  std::condition_variable changed_;
  int saves_ = 0;          // guarded by mu_
  bool holdFirst_ = false;  // guarded by mu_

 private:
  void onSave() {
    std::unique_lock lock(mu_);
    const int mine = ++saves_;
    changed_.notify_all();
    if (mine == 1) changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !holdFirst_; });
  }
};

// News that arrives while a save runs is folded into one next save, of the
// newest state: three parts and a prefix cost one save, not four.
TEST_F(RecordWriterTest, FoldsNewsThatArrivesDuringASaveIntoTheNext) {
  holdFirstSave();
  RecordWriter record = writer();
  record.start([](const Error& err) { ADD_FAILURE() << err.message(); });
  ASSERT_TRUE(record.partFinished(0, 10));
  ASSERT_TRUE(waitUntil([this] { return saves_ == 1; }));
  ASSERT_TRUE(record.partFinished(1, 11));
  ASSERT_TRUE(record.partFinished(2, 12));
  ASSERT_TRUE(record.prefixGrew(3, PartPrefix{kStep + 1, 13}));
  releaseFirstSave();
  record.finish(RecordWriter::Ending::Complete);
  EXPECT_EQ(saves(), 2);
  const CheckpointRecord onDisk = saved();
  EXPECT_EQ(onDisk.finishedParts, (std::map<int64_t, uint64_t>{{0, 10}, {1, 11}, {2, 12}}));
  EXPECT_EQ(onDisk.partialParts, (std::map<int64_t, PartPrefix>{{3, {kStep + 1, 13}}}));
}

// A prefix is saved each time it grew by the step since the last save that
// named it; a rejected prefix starts counting again from nothing. (Without
// the writer's thread, every save happens in the call that asks for it.)
TEST_F(RecordWriterTest, SavesAPrefixEachTimeItGrewByTheStep) {
  struct Step {
    const char* name;
    std::function<Result<void>(RecordWriter&)> act;
    int wantSaves;  // in total, after this step
  };
  const Step steps[] = {
      {"below the step", [](RecordWriter& r) { return r.prefixGrew(0, {kStep - 1, 1}); }, 0},
      {"at the step", [](RecordWriter& r) { return r.prefixGrew(0, {kStep, 2}); }, 1},
      {"not a step further", [](RecordWriter& r) { return r.prefixGrew(0, {2 * kStep - 1, 3}); }, 1},
      {"a step further", [](RecordWriter& r) { return r.prefixGrew(0, {2 * kStep, 4}); }, 2},
      {"rejected",
       [](RecordWriter& r) {
         r.prefixRejected(0);
         return Result<void>();
       },
       2},
      {"a step from nothing", [](RecordWriter& r) { return r.prefixGrew(0, {kStep, 5}); }, 3},
  };
  RecordWriter record = writer();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.act(record));
    EXPECT_EQ(saves(), s.wantSaves);
  }
  EXPECT_EQ(saved().partialParts, (std::map<int64_t, PartPrefix>{{0, {kStep, 5}}}));
  record.finish(RecordWriter::Ending::Complete);
}

// What the last save holds, by the way the download ended: a complete one
// writes news not yet saved, an interrupted one also the prefixes below the
// step, and one whose object changed nothing more.
TEST_F(RecordWriterTest, WritesWhatTheEndingAsksFor) {
  struct Case {
    const char* name;
    RecordWriter::Ending ending;
    bool newsPending;  // a part was rejected since the last save
    std::map<int64_t, uint64_t> wantParts;
    std::map<int64_t, PartPrefix> wantPrefixes;
  };
  const PartPrefix prefix{kStep / 2, 11};
  const Case cases[] = {
      {"complete with news", RecordWriter::Ending::Complete, true, {{0, 10}}, {{1, prefix}}},
      {"complete without news", RecordWriter::Ending::Complete, false, {{0, 10}, {2, 12}}, {}},
      {"interrupted", RecordWriter::Ending::Interrupted, false, {{0, 10}, {2, 12}}, {{1, prefix}}},
      {"abandoned", RecordWriter::Ending::Abandoned, true, {{0, 10}, {2, 12}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path_);
    RecordWriter record = writer();
    ASSERT_TRUE(record.partFinished(0, 10));
    ASSERT_TRUE(record.partFinished(2, 12));
    ASSERT_TRUE(record.prefixGrew(1, prefix));  // below the step: not saved
    if (c.newsPending) record.partRejected(2);
    record.finish(c.ending);
    const CheckpointRecord onDisk = saved();
    EXPECT_EQ(onDisk.finishedParts, c.wantParts);
    EXPECT_EQ(onDisk.partialParts, c.wantPrefixes);
  }
}

// Once the disk refuses a record, the refusal is reported once and nothing
// more is written: a later record could name parts an older one on disk
// never will, and the download fails anyway.
TEST_F(RecordWriterTest, ARefusedSaveIsReportedOnceAndEndsTheSaving) {
  disk_.setFaults({{test::FaultOp::WriteFileAtomic, ".vvcp", 1}});
  holdFirstSave();
  std::mutex mu;
  std::condition_variable reported;
  std::vector<Error> failures;
  RecordWriter record = writer();
  record.start([&](const Error& err) {
    std::scoped_lock lock(mu);
    failures.push_back(err);
    reported.notify_all();
  });
  ASSERT_TRUE(record.partFinished(0, 10));
  // The second save is certain: its news arrives while the first one runs.
  ASSERT_TRUE(waitUntil([this] { return saves_ == 1; }));
  ASSERT_TRUE(record.partFinished(1, 11));
  releaseFirstSave();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !failures.empty(); }));
  }
  ASSERT_TRUE(record.partFinished(2, 12));
  record.finish(RecordWriter::Ending::Interrupted);
  EXPECT_EQ(saves(), 2);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind(), ErrorKind::LocalIO);
  EXPECT_EQ(saved().finishedParts, (std::map<int64_t, uint64_t>{{0, 10}}));
}

// A record kept in memory only (no checkpoint folder) writes nothing, and
// still knows its parts.
TEST_F(RecordWriterTest, WritesNothingWhenDisabled) {
  RecordWriter record = writer(false);
  record.start([](const Error& err) { ADD_FAILURE() << err.message(); });
  ASSERT_TRUE(record.partFinished(0, 10));
  ASSERT_TRUE(record.prefixGrew(1, {2 * kStep, 11}));
  record.finish(RecordWriter::Ending::Interrupted);
  EXPECT_EQ(saves(), 0);
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(record.finishedParts(), (std::map<int64_t, uint64_t>{{0, 10}}));
  EXPECT_EQ(record.prefixOf(1), (PartPrefix{2 * kStep, 11}));
}

}  // namespace
}  // namespace varnok::oss
