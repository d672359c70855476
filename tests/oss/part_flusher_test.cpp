#include "oss/part_flusher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "oss/logged_file.h"

namespace varnok::oss {
namespace {

using test::LoggedFile;
using Kind = LoggedFile::Kind;

constexpr int64_t kPart = 100;

// Each drop of a part's cache comes after a flush that began after that
// part's last write and ended before the drop: a cache dropped any earlier
// may hold bytes that are not on disk yet.
void expectDropsAfterTheirFlush(const std::vector<LoggedFile::Op>& log) {
  for (size_t drop = 0; drop < log.size(); ++drop) {
    if (log[drop].kind != Kind::Drop) continue;
    std::optional<size_t> lastWrite;
    for (size_t i = 0; i < drop; ++i) {
      if (log[i].kind == Kind::Write && log[i].offset < log[drop].offset + log[drop].length &&
          log[drop].offset < log[i].offset + log[i].length) {
        lastWrite = i;
      }
    }
    ASSERT_TRUE(lastWrite) << "the part at " << log[drop].offset << " was never written";
    bool flushed = false;
    for (size_t begin = *lastWrite + 1; begin < drop && !flushed; ++begin) {
      if (log[begin].kind != Kind::SyncBegin) continue;
      for (size_t end = begin + 1; end < drop; ++end) flushed |= log[end].kind == Kind::SyncEnd;
    }
    EXPECT_TRUE(flushed) << "the part at " << log[drop].offset
                         << " was dropped without a flush after its last write";
  }
}

// Writes part `index` into the file and tells the flusher.
void writePart(LoggedFile& file, PartFlusher& flusher, int64_t index) {
  const std::string bytes(kPart, static_cast<char>('a' + index));
  ASSERT_TRUE(file.writeAt(index * kPart, bytes.data(), bytes.size()));
  flusher.written(index * kPart, kPart);
}

// A part that finishes while a flush runs waits for the next flush before
// its cache goes; the part the running flush covers goes after it.
TEST(PartFlusher, DropsAPartOnlyAfterAFlushThatFollowedItsLastWrite) {
  LoggedFile file;
  file.holdSyncs();
  PartFlusher flusher(file);
  flusher.start([](const Error& err) { ADD_FAILURE() << err.message(); });
  writePart(file, flusher, 0);
  ASSERT_TRUE(file.waitFor([](const auto& log) { return LoggedFile::count(log, Kind::SyncBegin) == 1; }));
  writePart(file, flusher, 1);  // during the first flush
  file.releaseSync();
  ASSERT_TRUE(file.waitFor([](const auto& log) { return LoggedFile::count(log, Kind::SyncBegin) == 2; }));
  file.releaseSync();
  ASSERT_TRUE(file.waitFor([](const auto& log) { return LoggedFile::count(log, Kind::Drop) == 2; }));
  flusher.finish();
  expectDropsAfterTheirFlush(file.log());
}

// The system may report a lost write to one flush only: the first failed
// flush is reported, and nothing is flushed or dropped after it.
TEST(PartFlusher, AFailedFlushIsReportedAndEndsTheFlushing) {
  LoggedFile file;
  file.failSyncs();
  PartFlusher flusher(file);
  std::mutex mu;
  std::condition_variable reported;
  std::vector<Error> failures;
  flusher.start([&](const Error& err) {
    std::scoped_lock lock(mu);
    failures.push_back(err);
    reported.notify_all();
  });
  writePart(file, flusher, 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(reported.wait_for(lock, std::chrono::seconds(10), [&] { return !failures.empty(); }));
  }
  writePart(file, flusher, 1);
  flusher.finish();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].kind(), ErrorKind::LocalIO);
  const auto log = file.log();
  EXPECT_EQ(LoggedFile::count(log, Kind::SyncBegin), 1u);
  EXPECT_EQ(LoggedFile::count(log, Kind::Drop), 0u);
}

}  // namespace
}  // namespace varnok::oss
