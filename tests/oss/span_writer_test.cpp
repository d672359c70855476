#include "oss/span_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/filesystem.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

namespace fs = std::filesystem;
using Op = test::FileOperation;

constexpr size_t kBuffer = 80;  // pieces of a tenth of it and more go straight to the file
constexpr int64_t kStart = 1000;

class SpanWriterTest : public ::testing::Test {
 protected:
  struct Outcome {
    std::vector<Op> writes;
    int64_t progress = 0;
    Result<void> result;
  };

  void SetUp() override { dir_ = test::freshTempDir("varnok-span"); }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds `pieces` of `bytes` to a writer of a span at kStart in a new file,
  // checking at each report that every byte up to span.pos is in the file
  // (what a record may then name) and that progress counts exactly the bytes
  // written; `after` answers each report.
  Outcome feed(const std::string& bytes, const std::vector<size_t>& pieces,
               const SpanWriter::WrittenFn& after = nullptr) {
    Outcome out;
    const size_t logged = disk_.operations().size();
    auto created = disk_.createNewFile((dir_ / "file.bin.temp").string());
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return out;
    platform::RandomAccessFile& file = **created;
    std::mutex writeMutex;
    Span span{0, kStart, kStart, kStart + static_cast<int64_t>(bytes.size()), 0};
    const SpanWriter::WrittenFn onWritten = [&](const Span& s) -> Result<void> {
      const size_t held = static_cast<size_t>(s.pos - kStart);
      EXPECT_EQ(file.size().value_or(-1), s.pos) << "the file ends elsewhere than span.pos";
      std::string inFile(held, '\0');
      EXPECT_EQ(file.readAt(kStart, inFile.data(), held).value_or(0), held);
      EXPECT_EQ(inFile, bytes.substr(0, held));
      EXPECT_EQ(s.crc, crc64(0, bytes.data(), held));
      EXPECT_EQ(out.progress, s.pos - kStart) << "progress and the bytes written differ";
      return after ? after(s) : Result<void>();
    };
    SpanWriter writer(file, writeMutex, span, kBuffer, bytes.size(),
                      [&](int64_t n) { out.progress += n; }, onWritten);
    size_t at = 0;
    for (size_t piece : pieces) {
      out.result = writer.take(bytes.data() + at, piece);
      at += piece;
      if (!out.result) break;
    }
    if (out.result) out.result = writer.flush();
    const std::vector<Op> log = disk_.operations();
    for (size_t i = logged; i < log.size(); ++i) {
      if (log[i].kind == Op::Write) out.writes.push_back(log[i]);
    }
    return out;
  }

  fs::path dir_;
  test::FaultFileSystem disk_;
};

TEST_F(SpanWriterTest, WritesEveryByteInOrderInBlocksOfTheBufferAtMost) {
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
    fs::remove(dir_ / "file.bin.temp");
    size_t total = 0;
    for (size_t piece : c.pieces) total += piece;
    const std::string bytes = test::randomBytes(total, 7);
    Outcome out = feed(bytes, c.pieces);
    ASSERT_TRUE(out.result) << out.result.error().message();
    EXPECT_EQ(test::readAll(dir_ / "file.bin.temp").substr(kStart), bytes);
    EXPECT_EQ(out.progress, static_cast<int64_t>(total));
    int64_t next = kStart;
    for (const Op& w : out.writes) {
      EXPECT_EQ(w.offset, next) << "writes out of order or overlapping";
      EXPECT_LE(w.length, static_cast<int64_t>(kBuffer));
      next = w.offset + w.length;
    }
    EXPECT_EQ(next, kStart + static_cast<int64_t>(total));
  }
}

// A piece larger than the buffer goes to the file straight from the
// transport's buffer, in blocks of the buffer's size.
TEST_F(SpanWriterTest, WritesALargePieceInBlocksOfTheBuffer) {
  Outcome out = feed(test::randomBytes(200, 8), {200});
  ASSERT_TRUE(out.result) << out.result.error().message();
  ASSERT_EQ(out.writes.size(), 3u);
  EXPECT_EQ(out.writes[0].length, 80);
  EXPECT_EQ(out.writes[1].length, 80);
  EXPECT_EQ(out.writes[2].length, 40);
}

// A failed write, or a record that cannot be saved after one, ends the span
// with that error; no report names bytes the file does not hold.
TEST_F(SpanWriterTest, AFailureEndsTheSpanWithItsError) {
  struct Case {
    const char* name;
    std::vector<test::FileFault> faults;
    bool failRecord;
    int wantReports;
  };
  // Pieces of 100 bytes are written as 80 and 20.
  const Case cases[] = {
      {"the first write fails", {{test::FaultOp::WriteAt, ".temp", 0}}, false, 0},
      {"the second write fails", {{test::FaultOp::WriteAt, ".temp", 80}}, false, 1},
      {"the record after the first write fails", {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir_ / "file.bin.temp");
    disk_.setFaults(c.faults);
    int reports = 0;
    Outcome out = feed(test::randomBytes(300, 9), {100, 100, 100}, [&](const Span&) -> Result<void> {
      ++reports;
      if (c.failRecord) return fail("record: No space left on device", ErrorKind::LocalIO);
      return {};
    });
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind(), ErrorKind::LocalIO);
    EXPECT_EQ(reports, c.wantReports);
  }
}

}  // namespace
}  // namespace varnok::oss
