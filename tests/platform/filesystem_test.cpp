#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/filesystem.h"
#include "test_support.h"

namespace varnok::platform {
namespace {

namespace fs = std::filesystem;

class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::freshTempDir("varnok-fs");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

TEST_F(FilesystemTest, WriteFileAtomicReplacesContentWithTheGivenMode) {
  const std::string target = path("history.json");
  ASSERT_TRUE(writeFileAtomic(target, "old", 0600).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "new content", 0644).has_value());
  EXPECT_EQ(test::readAll(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the target is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesystemTest, FailedAtomicWriteLeavesWhatStoodThereAndNoTemporaryFile) {
  // A folder standing at the target: the rename over it fails.
  fs::create_directories(dir_ / "taken" / "inside");
  auto written = writeFileAtomic(path("taken"), "content", 0644);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  // The folder of the target missing altogether.
  EXPECT_FALSE(writeFileAtomic(path("missing/file"), "content", 0644).has_value());
}

TEST_F(FilesystemTest, CreateDirectoriesFailsOnAFileInTheWay) {
  EXPECT_TRUE(createDirectories(path("a/b/c")).has_value());
  EXPECT_TRUE(createDirectories(path("a/b/c")).has_value());  // existing is fine
  std::ofstream(path("file")) << "x";
  auto made = createDirectories(path("file/sub"));
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().message().find("file"), std::string::npos) << made.error().message();
}

TEST_F(FilesystemTest, ReadFileIfExistsTellsMissingFromBroken) {
  auto missing = readFileIfExists(path("none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  std::ofstream(path("some"), std::ios::binary) << std::string("a\0b", 3);
  auto some = readFileIfExists(path("some"));
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ(**some, std::string("a\0b", 3));
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(readFileIfExists(path("folder")).has_value());
}

TEST_F(FilesystemTest, RandomAccessFileWritesAtOffsetsAndNeverTruncatesOnOpen) {
  {
    auto file = openRandomAccess(path("data.bin"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    ASSERT_TRUE((*file)->writeAt(4, "tail", 4).has_value());
    ASSERT_TRUE((*file)->writeAt(0, "head", 4).has_value());
    EXPECT_EQ(*(*file)->size(), 8);
  }
  auto again = openRandomAccess(path("data.bin"));
  ASSERT_TRUE(again.has_value());
  char buf[16] = {};
  auto n = (*again)->readAt(2, buf, sizeof buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "adtail");
  ASSERT_TRUE((*again)->truncate(3).has_value());
  EXPECT_EQ(*(*again)->size(), 3);
  EXPECT_EQ(*(*again)->readAt(3, buf, sizeof buf), 0u);
}

TEST_F(FilesystemTest, AbsolutePathIsNormalisedLexically) {
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"downloads", cwd + "/downloads"},
      {"./a//b/../c/", cwd + "/a/c"},
      {"/x/./y/..", "/x"},
      {"/", "/"},
      {".", cwd},
  };
  for (const Case& c : cases) {
    auto got = absolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

}  // namespace
}  // namespace varnok::platform
