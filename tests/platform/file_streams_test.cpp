// Files read once to their end, files grown at their end, modification times
// and the hidden mark (Windows: the attribute; elsewhere: a leading dot).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/file_streams.h"
#include "platform/filesystem_internal.h"

#include "test_support.h"

namespace varnok::platform {
namespace {

namespace fs = std::filesystem;
using varnok::test::readAll;
using varnok::test::utf8;

// Checks sequential reading, appending, file stamps and hidden marks against real files on disk.
// Each test gets its own fresh folder, plants files there with the standard library, and then
// reaches them through the platform functions by UTF-8 path. Results are mostly read back by
// independent means, so a mistake shared by a writer and its reader would still show. The folder
// and its content go when the test ends.
class FileStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = varnok::test::freshTempDir("varnok-file-streams"); }
  void TearDown() override {
    std::error_code ec;
    // Windows refuses to delete a read-only file, so write permission comes back before the
    // removal. In tests that never made this file the call fails, and the error code overload
    // keeps that from throwing.
    fs::permissions(dir_ / "readonly.txt", fs::perms::owner_all, ec);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& name) const { return utf8(dir_) + "/" + name; }

  fs::path dir_;
};

TEST_F(FileStreamsTest, ReadsAFileOnceToItsEnd) {
  // 3 MiB and 11 bytes against a 1 MiB buffer: at least four reads bring data, and the last of
  // them cannot fill the buffer.
  const std::string content = varnok::test::randomBytes(3 * 1024 * 1024 + 11, 4);
  std::ofstream(dir_ / fs::path(u8"数据.bin"), std::ios::binary) << content;
  auto file = openSequential(path("数据.bin"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  std::string read;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    auto got = (*file)->read(buffer.data(), buffer.size());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Zero bytes mean the end; a short read does not, so the loop goes on after one.
    if (*got == 0) break;
    read.append(buffer, 0, *got);
  }
  // Compared outside EXPECT_EQ so that a mismatch does not print megabytes of random bytes.
  EXPECT_TRUE(read == content);

  // Read-only files open: a copy on read-only media can be checked.
  std::ofstream(dir_ / "readonly.txt") << "r";
  fs::permissions(dir_ / "readonly.txt", fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(openSequential(path("readonly.txt")).has_value());

  auto missing = openSequential(path("missing.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  std::ofstream(dir_ / "file") << "x";
  // A file stands where a folder is needed. POSIX reports this with a different error code than a
  // missing name, yet both must come out as NotFound.
  auto under = openSequential(path("file/inside.txt"));
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().kind(), ErrorKind::NotFound);
  fs::create_directory(dir_ / "folder");
  auto folder = openSequential(path("folder"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_NE(folder.error().message().find("not a regular file"), std::string::npos);
  EXPECT_NE(folder.error().kind(), ErrorKind::NotFound);
}

TEST_F(FileStreamsTest, AppendsWholeRecordsToAnExistingRegularFile) {
  std::ofstream(dir_ / "records.txt", std::ios::binary) << "head\n";
  {
    auto file = openForAppend(path("records.txt"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE((*file)->append("one\n").has_value());
    // Another writer in between: records still go to the end.
    std::ofstream(dir_ / "records.txt", std::ios::binary | std::ios::app) << "other\n";
    // The first append ended at byte 9 and the other writer moved the end to 15. Writing at a
    // remembered offset of 9 would destroy most of "other".
    ASSERT_TRUE((*file)->append("two\n").has_value());
  }
  EXPECT_EQ(readAll(dir_ / "records.txt"), "head\none\nother\ntwo\n");

  auto missing = openForAppend(path("missing.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(dir_ / "missing.txt")) << "never created";
  fs::create_directory(dir_ / "folder");
  EXPECT_FALSE(openForAppend(path("folder")).has_value());
#ifndef _WIN32
  // wine does not report links to Win32 calls.
  fs::create_symlink(dir_ / "records.txt", dir_ / "link.txt");
  EXPECT_FALSE(openForAppend(path("link.txt")).has_value());
  EXPECT_EQ(readAll(dir_ / "records.txt"), "head\none\nother\ntwo\n");
#endif
}

TEST_F(FileStreamsTest, ModificationTimeAndHiddenMark) {
  std::ofstream(dir_ / ".ledger") << "x";
  std::ofstream(dir_ / "shown") << "x";
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(dir_ / "shown", when);
  auto stamp = fileStamp(path("shown"));
  ASSERT_TRUE(stamp.has_value()) << stamp.error().message();
  EXPECT_EQ(stamp->size, 1);
  EXPECT_EQ(fileStamp(path("shown"))->modified, stamp->modified);
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The difference is taken in integers before the conversion to double. It should be 1.08e14 ns,
  // give or take ten minutes, so a wrong unit, epoch or time zone fails.
  EXPECT_NEAR(static_cast<double>(now - stamp->modified), 30.0 * 3600 * 1e9, 600 * 1e9);
  EXPECT_EQ(fileStamp(path("missing")).error().kind(), ErrorKind::NotFound);

  ASSERT_TRUE(markHidden(path(".ledger")).has_value());
  EXPECT_TRUE(isHidden(path(".ledger")));
  // Marking keeps the content and the time.
  EXPECT_EQ(readAll(dir_ / ".ledger"), "x");
#ifdef _WIN32
  EXPECT_FALSE(isHidden(path("shown")));
  ASSERT_TRUE(markHidden(path("shown")).has_value());
  EXPECT_TRUE(isHidden(path("shown")));
  // Here the mark is a file attribute, and setting it must not count as a modification.
  EXPECT_EQ(fileStamp(path("shown"))->modified, stamp->modified);
  EXPECT_FALSE(markHidden(path("missing")).has_value());
#else
  EXPECT_FALSE(isHidden(path("shown")));
#endif
}

}  // namespace
}  // namespace varnok::platform
