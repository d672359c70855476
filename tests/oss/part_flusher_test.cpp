#include "oss/part_flusher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fault_file_system.h"
#include "platform/filesystem.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

namespace fs = std::filesystem;
using Op = test::FileOperation;

constexpr int64_t kPart = 100;

size_t countOf(const std::vector<Op>& log, Op::Kind kind) {
  size_t n = 0;
  for (const Op& op : log) n += op.kind == kind;
  return n;
}

class PartFlusherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::freshTempDir("varnok-flusher");
    auto created = disk_.createNewFile((dir_ / "file.bin.temp").string());
    ASSERT_TRUE(created) << created.error().message();
    file_ = std::move(*created);
  }
  void TearDown() override {
    file_.reset();
    fs::remove_all(dir_);
  }

  // Writes part `index` into the file and tells the flusher.
  void writePart(PartFlusher& flusher, int64_t index) {
    const std::string bytes(kPart, static_cast<char>('a' + index));
    ASSERT_TRUE(file_->writeAt(index * kPart, bytes.data(), bytes.size()));
    flusher.written(index * kPart, kPart);
  }

  // Every flush waits, once it began, until releaseFlush() let it go on.
  void holdFlushes() {
    disk_.setOnSync([this](const std::string&) {
      std::unique_lock lock(mu_);
      const int mine = ++begun_;
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ >= mine; });
    });
  }
  void releaseFlush() {
    std::scoped_lock lock(mu_);
    ++released_;
    changed_.notify_all();
  }
  bool waitForLog(Op::Kind kind, size_t count) {
    return disk_.waitForLog([&](const auto& log) { return countOf(log, kind) >= count; });
  }

  fs::path dir_;
  test::FaultFileSystem disk_;
  std::unique_ptr<platform::RandomAccessFile> file_;
  std::mutex mu_;
  std::condition_variable changed_;
  int begun_ = 0;     // guarded by mu_
  int released_ = 0;  // guarded by mu_
};

// A part that finishes while a flush runs waits for the next flush before its
// cache goes: each drop comes after a flush that began after the part's last
// write (a cache dropped earlier may hold bytes that are not on disk yet).
TEST_F(PartFlusherTest, DropsAPartOnlyAfterAFlushThatFollowedItsLastWrite) {
  holdFlushes();
  PartFlusher flusher(*file_);
  flusher.start([](const Error& err) { ADD_FAILURE() << err.message(); });
  writePart(flusher, 0);
  ASSERT_TRUE(waitForLog(Op::Sync, 1));
  writePart(flusher, 1);  // during the first flush
  releaseFlush();
  releaseFlush();  // a second flush, when there is one, goes through at once
  ASSERT_TRUE(waitForLog(Op::DropCache, 2));
  flusher.finish();

  const std::vector<Op> log = disk_.operations();
  for (size_t drop = 0; drop < log.size(); ++drop) {
    if (log[drop].kind != Op::DropCache) continue;
    size_t lastWrite = 0;
    for (size_t i = 0; i < drop; ++i) {
      if (log[i].kind == Op::Write && log[i].offset < log[drop].offset + log[drop].length &&
          log[drop].offset < log[i].offset + log[i].length) {
        lastWrite = i;
      }
    }
    bool flushed = false;
    for (size_t i = lastWrite + 1; i < drop; ++i) flushed |= log[i].kind == Op::Sync;
    EXPECT_TRUE(flushed) << "the part at " << log[drop].offset
                         << " was dropped without a flush after its last write";
  }
}

// The system may report a lost write to one flush only: the failed flush is
// reported once, and nothing is dropped or flushed after it.
TEST_F(PartFlusherTest, AFailedFlushIsReportedAndEndsTheFlushing) {
  disk_.setFaults({{test::FaultOp::Sync, ".temp", 0, false, "Input/output error", true}});
  PartFlusher flusher(*file_);
  std::mutex mu;
  std::condition_variable reported;
  std::vector<Error> failures;
  flusher.start([&](const Error& err) {
    std::scoped_lock lock(mu);
    failures.push_back(err);
    reported.notify_all();
  });
  writePart(flusher, 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(
        reported.wait_for(lock, std::chrono::seconds(10), [&] { return !failures.empty(); }));
  }
  writePart(flusher, 1);
  flusher.finish();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind(), ErrorKind::LocalIO);
  const std::vector<Op> log = disk_.operations();
  EXPECT_EQ(countOf(log, Op::Sync), 0u) << "a flush after the failed one";
  EXPECT_EQ(countOf(log, Op::DropCache), 0u);
}

}  // namespace
}  // namespace varnok::oss
