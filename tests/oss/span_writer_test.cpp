#include "oss/span_writer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "oss/crc64.h"
#include "oss/logged_file.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

using test::LoggedFile;

constexpr size_t kBuffer = 80;  // pieces of a tenth of it and more go straight to the file
constexpr int64_t kStart = 1000;

struct Outcome {
  std::vector<LoggedFile::Op> writes;
  int64_t progress = 0;
  Result<void> result;
};

// Feeds `pieces` of `bytes` to a writer of a span at kStart, checking at each
// report that every byte up to span.pos is in the file (what a record may
// then name) and that progress counts exactly the bytes written.
Outcome feed(LoggedFile& file, const std::string& bytes, const std::vector<size_t>& pieces,
             const SpanWriter::WrittenFn& after = nullptr) {
  std::mutex writeMutex;
  Span span{0, kStart, kStart, kStart + static_cast<int64_t>(bytes.size()), 0};
  Outcome out;
  const SpanWriter::WrittenFn onWritten = [&](const Span& s) -> Result<void> {
    const std::string content = file.content();
    EXPECT_EQ(content.size(), static_cast<size_t>(s.pos)) << "the file ends elsewhere than span.pos";
    EXPECT_EQ(content.substr(kStart), bytes.substr(0, static_cast<size_t>(s.pos - kStart)));
    EXPECT_EQ(s.crc, crc64(0, bytes.data(), static_cast<size_t>(s.pos - kStart)));
    EXPECT_EQ(out.progress, s.pos - kStart) << "progress and the bytes written differ";
    return after ? after(s) : Result<void>();
  };
  SpanWriter writer(file, writeMutex, span, kBuffer, bytes.size(),
                    [&](int64_t n) { out.progress += n; }, onWritten);
  size_t at = 0;
  for (size_t piece : pieces) {
    out.result = writer.take(bytes.data() + at, piece);
    at += piece;
    if (!out.result) return out;
  }
  out.result = writer.flush();
  for (const auto& op : file.log()) {
    if (op.kind == LoggedFile::Kind::Write) out.writes.push_back(op);
  }
  return out;
}

TEST(SpanWriter, WritesEveryByteInBlocksOfTheBufferAtMost) {
  struct Case {
    const char* name;
    std::vector<size_t> pieces;
  };
  const Case cases[] = {
      {"small pieces", std::vector<size_t>(50, 4)},
      {"large pieces", {40, 200, 9}},
      {"small and large mixed", {3, 120, 1, 1, 30, 7, 8}},
      {"one byte", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t piece : c.pieces) total += piece;
    const std::string bytes = test::randomBytes(total, 7);
    LoggedFile file;
    Outcome out = feed(file, bytes, c.pieces);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(file.content().substr(kStart), bytes);
    EXPECT_EQ(out.progress, static_cast<int64_t>(total));
    int64_t next = kStart;
    for (const auto& w : out.writes) {
      EXPECT_EQ(w.offset, next) << "writes out of order or overlapping";
      EXPECT_LE(w.length, static_cast<int64_t>(kBuffer));
      next = w.offset + w.length;
    }
  }
}

// A piece larger than the buffer goes to the file straight from the
// transport's buffer, in blocks of the buffer's size.
TEST(SpanWriter, WritesALargePieceInBlocksOfTheBuffer) {
  const std::string bytes = test::randomBytes(200, 8);
  LoggedFile file;
  Outcome out = feed(file, bytes, {200});
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_EQ(out.writes.size(), 3u);
  EXPECT_EQ(out.writes[0].length, 80);
  EXPECT_EQ(out.writes[1].length, 80);
  EXPECT_EQ(out.writes[2].length, 40);
}

// A failed write, or a record that cannot be saved after one, ends the span
// with that error; no report ever names bytes the file does not hold.
TEST(SpanWriter, AFailureEndsTheSpanWithItsError) {
  struct Case {
    const char* name;
    int failingWrite;  // 0: none
    bool failRecord;
  };
  const Case cases[] = {
      {"the second write fails", 2, false},
      {"the first write fails", 1, false},
      {"the record after the first write fails", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = test::randomBytes(300, 9);
    LoggedFile file;
    if (c.failingWrite > 0) file.failWritesFrom(c.failingWrite);
    int reports = 0;
    Outcome out = feed(file, bytes, {100, 100, 100}, [&](const Span&) -> Result<void> {
      ++reports;
      if (c.failRecord) return fail("record: No space left on device", ErrorKind::LocalIO);
      return {};
    });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::LocalIO);
    EXPECT_EQ(reports, c.failRecord ? 1 : c.failingWrite - 1);
  }
}

}  // namespace
}  // namespace varnok::oss
