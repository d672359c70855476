// The crash of the fault-injecting file system, on which the crash tests of
// the ledger and of resume records rely: what it takes and what it keeps.
#include "platform/fault_file_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace varnok::test {
namespace {

namespace fs = std::filesystem;

TEST(FaultFileSystemTest, ACrashTakesWhatEachFileGotSinceItsLastFlush) {
  const fs::path dir = freshTempDir("varnok-fault-fs");
  const std::string work = utf8(dir / "work");
  const std::string moved = utf8(dir / "moved");
  const std::string kept = utf8(dir / "kept");
  const std::string log = utf8(dir / "log");
  writeFile(dir / "log", "old\n");
  {
    FaultFileSystem disk;
    auto file = disk.createNewFile(work);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->writeAt(0, "0123456789", 10));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->writeAt(2, "ab", 2));       // over flushed bytes
    ASSERT_TRUE((*file)->writeAt(10, "tail", 4));    // past the flushed end
    ASSERT_TRUE((*file)->renameTo(moved));           // a rename is no flush
    auto other = disk.createNewFile(kept);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE((*other)->writeAt(0, "unflushed", 9));
    auto appended = disk.openForAppend(log);
    ASSERT_TRUE(appended.has_value());
    ASSERT_TRUE((*appended)->append("new\n"));
    file->reset();
    other->reset();
    appended->reset();
    disk.crash([&](const std::string& path) { return path == kept; });
  }
  EXPECT_EQ(readAll(dir / "moved"), std::string("01\0\0" "456789", 10));
  EXPECT_FALSE(fs::exists(dir / "work"));
  EXPECT_EQ(readAll(dir / "kept"), "unflushed") << "the system wrote it back in time";
  EXPECT_EQ(readAll(dir / "log"), "old\n") << "appends are never flushed";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnok::test
