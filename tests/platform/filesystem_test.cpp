// The file-system services, on POSIX and on Windows; POSIX-only behaviour
// (modes, umask, links to devices, FIFOs) is tested on POSIX alone.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/filesystem_internal.h"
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
  std::string path(const std::string& name) const { return test::utf8(dir_) + "/" + name; }

  fs::path dir_;
};

// Sets the modification time of `file` to `unixSeconds`.
void setModified(const std::string& file, int64_t unixSeconds) {
  const std::chrono::sys_seconds when{std::chrono::seconds(unixSeconds)};
  std::error_code ec;
  fs::last_write_time(fs::path(std::u8string(file.begin(), file.end())),
                      std::chrono::file_clock::from_sys(when), ec);
  EXPECT_FALSE(ec) << file << ": " << ec.message();
}

// The id of a process that no longer runs.
int64_t gonePid() {
#ifdef _WIN32
  // Windows gives processes ids that are multiples of four.
  return 999999999;
#else
  // A child that has already been reaped.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  EXPECT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  return child;
#endif
}

TEST_F(FilesystemTest, WriteFileAtomicReplacesContentWithTheGivenMode) {
  const std::string target = path("history.json");
  ASSERT_TRUE(writeFileAtomic(target, "old", 0600).has_value());
  ASSERT_TRUE(writeFileAtomic(target, "new content", 0644).has_value());
  EXPECT_EQ(test::readAll(fs::path(std::u8string(target.begin(), target.end()))), "new content");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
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
  std::ofstream(dir_ / "file") << "x";
  auto made = createDirectories(path("file/sub"));
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(made.error().message().find("file"), std::string::npos) << made.error().message();
}

TEST_F(FilesystemTest, ReadFileIfExistsTellsMissingFromBroken) {
  auto missing = readFileIfExists(path("none"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  std::ofstream(dir_ / "some", std::ios::binary) << std::string("a\0b", 3);
  auto some = readFileIfExists(path("some"));
  ASSERT_TRUE(some.has_value() && some->has_value());
  EXPECT_EQ(**some, std::string("a\0b", 3));
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(readFileIfExists(path("folder")).has_value());
}

TEST_F(FilesystemTest, ReadRegularFileCappedReadsOnlyBoundedRegularFiles) {
  std::ofstream(dir_ / "small", std::ios::binary) << "0123456789";
  fs::create_directories(dir_ / "folder");
#ifndef _WIN32
  fs::create_symlink(path("small"), path("link-to-small"));
  fs::create_symlink("/dev/zero", path("zeros"));
  // Opening a FIFO for reading would wait for a writer that never comes.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
#endif
  struct Case {
    const char* name;
    size_t cap;
    std::optional<std::string> want;  // nullopt: nothing there
    const char* wantError;            // nullptr: success
  } cases[] = {
      {"missing", 100, std::nullopt, nullptr},
      {"small", 100, "0123456789", nullptr},
      {"small", 10, "0123456789", nullptr},
      {"small", 9, std::nullopt, "larger than 9 bytes"},
      {"folder", 100, std::nullopt, "not a regular file"},
#ifndef _WIN32
      {"link-to-small", 100, "0123456789", nullptr},
      {"zeros", 100, std::nullopt, "not a regular file"},
      {"fifo", 100, std::nullopt, "not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " cap " + std::to_string(c.cap));
    auto got = readRegularFileCapped(path(c.name), c.cap);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), "read " + path(c.name) + ": " + c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

#ifndef _WIN32
mode_t modeOf(const std::string& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

TEST_F(FilesystemTest, ReplaceUserFileKeepsModeAndWritesThroughLinks) {
  // An existing file keeps its mode.
  std::ofstream(path("private")) << "old";
  fs::permissions(path("private"), fs::perms(0600));
  ASSERT_TRUE(replaceUserFileAtomic(path("private"), "new", 0644).has_value());
  EXPECT_EQ(test::readAll(path("private")), "new");
  EXPECT_EQ(modeOf(path("private")), 0600u);

  // A chain of links (one relative) stays; the file at its end is replaced.
  fs::create_directories(dir_ / "real");
  std::ofstream(path("real/history")) << "old";
  fs::permissions(path("real/history"), fs::perms(0640));
  fs::create_symlink("real/history", path("hop"));
  fs::create_symlink(path("hop"), path("linked"));
  ASSERT_TRUE(replaceUserFileAtomic(path("linked"), "through", 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(path("linked")));
  EXPECT_TRUE(fs::is_symlink(path("hop")));
  EXPECT_EQ(test::readAll(path("real/history")), "through");
  EXPECT_EQ(modeOf(path("real/history")), 0640u);

  // A link to nothing yet: the file is made where it points.
  fs::create_symlink("real/later", path("dangling"));
  ASSERT_TRUE(replaceUserFileAtomic(path("dangling"), "made", 0644).has_value());
  EXPECT_TRUE(fs::is_symlink(path("dangling")));
  EXPECT_EQ(test::readAll(path("real/later")), "made");

  // A link to itself is an error, not a hang.
  fs::create_symlink(path("loop"), path("loop"));
  EXPECT_FALSE(replaceUserFileAtomic(path("loop"), "x", 0644).has_value());

  // Only the replaced files and links remain: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "real"), fs::directory_iterator()), 2);
}

TEST_F(FilesystemTest, ReplaceUserFileGivesANewFileTheModeLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  } cases[] = {{022, 0644}, {077, 0600}, {0, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string file = path("new-" + std::to_string(c.umask));
    const mode_t previous = ::umask(c.umask);
    auto written = replaceUserFileAtomic(file, "x", 0644);
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(modeOf(file), c.want);
  }
}

#endif  // !_WIN32

TEST_F(FilesystemTest, RemovesOnlyStaleTemporaryFilesOfTheSameTarget) {
  const std::string target = path("download_history.json");
  const std::string gone = std::to_string(gonePid());
  const std::string live = std::to_string(::getpid());
  const int64_t now = 2'000'000'000;
  struct Case {
    std::string name;
    int64_t ageSeconds;
    bool folder;
    bool wantRemoved;
  } cases[] = {
      {"download_history.json.tmp-" + gone + "-0-123456", 120, false, true},
      {"download_history.json.tmp-" + gone + "-3-7", 5, false, false},  // may be saving now
      {"download_history.json.tmp-" + live + "-0-1", 120, false, false},
      {"download_history.json.tmp-" + live + "-0-2", 7200, false, true},
      {"download_history.json.tmp-" + gone + "-0-9", 7200, true, false},
      {"download_history.json.tmp-" + gone + "-x-9", 7200, false, false},
      {"download_history.json.tmp-" + gone + "-0-9-1", 7200, false, false},
      {"download_history.json.tmp-" + gone + "-0-", 7200, false, false},
      {"download_history.json.tmp-" + gone, 7200, false, false},
      {"other.json.tmp-" + gone + "-0-1", 7200, false, false},
      {"download_history.json", 7200, false, false},
  };
  for (const Case& c : cases) {
    if (c.folder) {
      // Its age does not matter: a folder is never removed.
      fs::create_directories(dir_ / c.name);
    } else {
      std::ofstream(dir_ / c.name) << "x";
      setModified(path(c.name), now - c.ageSeconds);
    }
  }
  int wantRemoved = 0;
  for (const Case& c : cases) wantRemoved += c.wantRemoved ? 1 : 0;
  EXPECT_EQ(removeStaleTempFiles(target, now), wantRemoved);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir_ / c.name), !c.wantRemoved) << c.name;
  }
}

// Versions of shrinking and growing size, over a record an earlier run left
// or over nothing: the path always holds the last version whole, and once
// the saver is gone nothing but the path is left.
TEST_F(FilesystemTest, ReplacingFileKeepsTheLastVersionAndLeavesNoSpare) {
  const std::string target = path("object.bin.temp.vvcp");
  const std::vector<std::string> versions = {"first version", "2nd", "a third, longer version",
                                             "", "5"};
  for (bool leftBefore : {false, true}) {
    SCOPED_TRACE(leftBefore ? "over a record left before" : "over nothing");
    fs::remove(target);
    if (leftBefore) {
      ASSERT_TRUE(writeFileAtomic(target, "left by an earlier run", 0644));
    }
    {
      auto file = openReplacingFile(target, 0644);
      for (const std::string& version : versions) {
        ASSERT_TRUE(file->save(version).has_value()) << version;
        EXPECT_EQ(test::readAll(fs::path(target)), version);
        // The path and at most one spare.
        EXPECT_LE(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
      }
    }
    EXPECT_EQ(test::readAll(fs::path(target)), versions.back());
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
#ifndef _WIN32
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
  }
}

TEST_F(FilesystemTest, ReplacingFileReplacesWhatIsNoFileOfItsOwn) {
  const std::string target = path("record");
#ifndef _WIN32
  // A link at the path is replaced, never written through.
  std::ofstream(dir_ / "elsewhere") << "not ours";
  fs::create_symlink(dir_ / "elsewhere", target);
  {
    auto file = openReplacingFile(target, 0644);
    ASSERT_TRUE(file->save("one").has_value());
    ASSERT_TRUE(file->save("two").has_value());
  }
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(test::readAll(fs::path(target)), "two");
  EXPECT_EQ(test::readAll(dir_ / "elsewhere"), "not ours");
  fs::remove(target);
  fs::remove(dir_ / "elsewhere");
#endif
  // A folder at the path: the save fails, the folder stays, no spare is left.
  fs::create_directories(dir_ / "record" / "inside");
  {
    auto file = openReplacingFile(target, 0644);
    EXPECT_FALSE(file->save("one").has_value());
  }
  EXPECT_TRUE(fs::is_directory(dir_ / "record" / "inside"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

#ifndef _WIN32
// A spare a killed run left is removed by the next saver of the path; one of
// a process still running, or of another path, stays.
TEST_F(FilesystemTest, ReplacingFileRemovesTheSpareOfAKilledRun) {
  const std::string target = path("object.bin.temp.vvcp");
  const std::string killed = "object.bin.temp.vvcp.tmp-" + std::to_string(gonePid()) + "-4-77";
  const std::string running = "object.bin.temp.vvcp.tmp-1-4-77";
  const std::string other = "other.bin.temp.vvcp.tmp-" + std::to_string(gonePid()) + "-4-77";
  for (const std::string& name : {killed, running, other}) std::ofstream(dir_ / name) << "x";
  {
    auto file = openReplacingFile(target, 0644);
    ASSERT_TRUE(file->save("record").has_value());
  }
  EXPECT_FALSE(fs::exists(dir_ / killed));
  EXPECT_TRUE(fs::exists(dir_ / running));
  EXPECT_TRUE(fs::exists(dir_ / other));
  EXPECT_EQ(test::readAll(fs::path(target)), "record");
}
#endif

TEST_F(FilesystemTest, SavedFileOfTempNameReadsOnlyTheSavesOwnForm) {
  struct Case {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"a.bin.temp.vvcp.tmp-4242-0-123456", "a.bin.temp.vvcp"},
      {"x.tmp-1-2-3.tmp-4-5-6", "x.tmp-1-2-3"},
      {"中文.vvcp.tmp-7-8-9", "中文.vvcp"},
      {".tmp-4242-0-1", std::nullopt},
      {"a.tmp-0-1-2", std::nullopt},
      {"a.tmp-4242-1", std::nullopt},
      {"a.tmp-4242-1-2-3", std::nullopt},
      {"a.tmp-4242-1-2x", std::nullopt},
      {"a.tmp--1-2", std::nullopt},
      {"a.bin.temp", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(savedFileOfTempName(c.name), c.want);
  }
}

TEST_F(FilesystemTest, ListFolderNamesWhatStandsThere) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_directories(dir_ / "folder" / "below");
  std::ofstream(dir_ / fs::path(u8"中文.txt")) << "x";
  auto listed = listFolder(test::utf8(dir_));
  ASSERT_TRUE(listed) << listed.error().message();
  std::vector<std::pair<std::string, PathKind>> got;
  for (const FolderEntry& entry : *listed) got.emplace_back(entry.name, entry.kind);
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, PathKind>> want = {
      {"file", PathKind::File}, {"folder", PathKind::Folder}, {"中文.txt", PathKind::File}};
  EXPECT_EQ(got, want);

  for (const std::string& name : {std::string("missing"), std::string("file")}) {
    SCOPED_TRACE(name);
    auto failed = listFolder(path(name));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ErrorKind::LocalIO);
  }
}

TEST_F(FilesystemTest, RemoveEmptyFolderRemovesNothingElse) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(dir_ / "full" / "inside");
  std::ofstream(dir_ / "file") << "x";
  struct Case {
    const char* name;
    bool wantRemoved;
  } cases[] = {{"empty", true}, {"full", false}, {"file", false}, {"missing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = fs::exists(dir_ / c.name);
    EXPECT_EQ(removeEmptyFolder(path(c.name)), c.wantRemoved);
    EXPECT_EQ(fs::exists(dir_ / c.name), existed && !c.wantRemoved);
  }
}

// A lock file keeps every other holder out, another open of it in this very
// process too, until its lock is released; then it is gone and free.
TEST_F(FilesystemTest, FileLockKeepsOthersOutUntilReleased) {
  const std::string file = path("run.lock");
  // Read and written as the program's own files are opened: Windows lets
  // only openers that share deleting at a lock file.
  auto content = [&] { return readFileIfExists(file).value_or(std::nullopt).value_or(""); };
  auto first = tryLockFile(file);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(first->lock);
  EXPECT_EQ(content(), std::to_string(::getpid()) + "\n");
  for (int i = 0; i < 2; ++i) {
    auto refused = tryLockFile(file);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->lock);
    EXPECT_EQ(refused->holder, std::optional<int64_t>(::getpid()));
  }
  first->lock.reset();
  EXPECT_FALSE(fs::exists(dir_ / "run.lock"));
  auto again = tryLockFile(file);
  ASSERT_TRUE(again && again->lock);
  again->lock.reset();

  // A holder's id that cannot be read (not written yet, or not a number) is
  // unknown, not a failure.
  for (const std::string& written : {std::string(""), std::string("12"), std::string("x\n")}) {
    SCOPED_TRACE(written);
    auto held = tryLockFile(file);
    ASSERT_TRUE(held && held->lock);
    auto opened = openExistingFile(file);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE((*opened)->truncate(0));
    ASSERT_TRUE((*opened)->writeAt(0, written.data(), written.size()));
    opened->reset();
    auto refused = tryLockFile(file);
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_FALSE(refused->lock);
    EXPECT_EQ(refused->holder, std::nullopt);
  }
}

// Nothing standing at a lock file's path is a holder's unless it is a
// regular file: it is replaced, never opened through.
TEST_F(FilesystemTest, FileLockReplacesWhatIsNoFile) {
  std::ofstream(dir_ / "victim") << "the user's";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } cases[] = {
      {"a folder with content",
       [](const fs::path& at) {
         fs::create_directories(at / "inside");
         std::ofstream(at / "inside" / "x") << "x";
       }},
#ifndef _WIN32
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(dir_ / "victim", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir_ / "run.lock";
    c.plant(at);
    auto taken = tryLockFile(test::utf8(at));
    ASSERT_TRUE(taken) << taken.error().message();
    ASSERT_TRUE(taken->lock);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
    taken->lock.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
  }
  EXPECT_EQ(test::readAll(dir_ / "victim"), "the user's");
}

TEST_F(FilesystemTest, RenameToMovesTheOpenFile) {
  const std::string temp = path("object.bin.temp");
  const std::string dest = path("object.bin");
  std::ofstream(dir_ / "object.bin") << "previous";
  auto file = createNewFile(temp);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->writeAt(0, "mine", 4));
  ASSERT_TRUE((*file)->renameTo(dest)) << "renamed over the previous file";
  EXPECT_FALSE(fs::exists(dir_ / "object.bin.temp"));
  // Still open, now under the new name.
  ASSERT_TRUE((*file)->writeAt(4, "!", 1));
  file->reset();
  EXPECT_EQ(test::readAll(dir_ / "object.bin"), "mine!");
}

#ifndef _WIN32
// A temporary file that another process removed, or removed and replaced by
// its own, is not this file any more: the rename fails and moves nothing.
TEST_F(FilesystemTest, RenameToRefusesAPathThatNamesAnotherFileByNow) {
  const std::string temp = path("object.bin.temp");
  const std::string dest = path("object.bin");
  struct Case {
    const char* name;
    bool replaced;  // else only removed
  } cases[] = {{"removed", false}, {"removed and made anew", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(dir_ / "object.bin") << "previous";
    auto file = createNewFile(temp);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->writeAt(0, "mine", 4));
    fs::remove(dir_ / "object.bin.temp");
    if (c.replaced) std::ofstream(dir_ / "object.bin.temp") << "another's, unfinished";
    auto moved = (*file)->renameTo(dest);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().kind(), ErrorKind::LocalIO);
    EXPECT_NE(moved.error().message().find("no longer the file written here"), std::string::npos)
        << moved.error().message();
    EXPECT_EQ(test::readAll(dir_ / "object.bin"), "previous");
    if (c.replaced) {
      EXPECT_EQ(test::readAll(dir_ / "object.bin.temp"), "another's, unfinished");
    } else {
      EXPECT_FALSE(fs::exists(dir_ / "object.bin.temp"));
    }
    fs::remove(dir_ / "object.bin.temp");
  }
}

// The system releases the lock of a process that was killed; the file it
// leaves behind is taken over.
TEST_F(FilesystemTest, AKilledHoldersLockIsFreeAtOnce) {
  const std::string file = path("run.lock");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only calls that are safe after a fork: the holder as a killed run
    // leaves it, its id written and the lock taken.
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, text, length) != length) ::_exit(1);
    (void)::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  auto refused = tryLockFile(file);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(refused->lock);
  EXPECT_EQ(refused->holder, std::optional<int64_t>(child));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(fs::exists(dir_ / "run.lock")) << "the killed holder's file stays";
  auto taken = tryLockFile(file);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_TRUE(taken->lock);
  EXPECT_EQ(test::readAll(dir_ / "run.lock"), std::to_string(::getpid()) + "\n");
}
#endif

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

#ifndef _WIN32
// Pages of the file's first `bytes` bytes that are in memory.
size_t residentPages(int fd, size_t bytes) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_NE(map, MAP_FAILED);
  if (map == MAP_FAILED) return 0;
  std::vector<unsigned char> in((bytes + page - 1) / page);
  EXPECT_EQ(::mincore(map, bytes, in.data()), 0);
  ::munmap(map, bytes);
  return static_cast<size_t>(std::count_if(in.begin(), in.end(), [](unsigned char c) { return c & 1; }));
}

TEST_F(FilesystemTest, DropCacheLetsSyncedBytesLeaveMemoryAndKeepsThem) {
  struct statfs where {};
  ASSERT_EQ(::statfs(test::utf8(dir_).c_str(), &where), 0);
  if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a file in memory has no other copy to fall back on";
  constexpr size_t kHalf = size_t{2} << 20;
  std::string bytes(2 * kHalf, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 4096);
  auto file = openRandomAccess(path("data.bin"));
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_TRUE((*file)->writeAt(0, bytes.data(), bytes.size()).has_value());
  ASSERT_TRUE((*file)->sync().has_value());
  (*file)->dropCache(0, static_cast<int64_t>(kHalf));

  int fd = ::open(path("data.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const size_t halfPages = kHalf / static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  EXPECT_EQ(residentPages(fd, kHalf), 0u) << "the dropped half stayed in memory";
  EXPECT_EQ(residentPages(fd, 2 * kHalf), halfPages) << "only the given range goes";
  ::close(fd);
  std::string back(bytes.size(), '\0');
  ASSERT_EQ(*(*file)->readAt(0, back.data(), back.size()), back.size());
  EXPECT_TRUE(back == bytes);
}

// Windows paths: filesystem_win32_test.cpp.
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
      // Absolute paths already in normal form come back as they are; any
      // empty, "." or ".." name or a trailing separator is normalised.
      {"/a/b", "/a/b"},
      {"/a/..b/c.", "/a/..b/c."},
      {"/a/b/", "/a/b"},
      {"/a//b", "/a/b"},
      {"//a", "/a"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/b/..", "/a"},
      {"/..", "/"},
  };
  for (const Case& c : cases) {
    auto got = absolutePath(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.out) << c.in;
  }
}

TEST_F(FilesystemTest, PathTooLongCountsEachNameAndTheWholePath) {
  const std::string cwd = fs::current_path().string();
  // An absolute path of `size` bytes, in names of at most 200 bytes.
  auto absoluteOf = [](size_t size) {
    std::string out;
    while (out.size() < size) {
      out += "/";
      out += std::string(std::min<size_t>(200, size - out.size()), 'a');
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string path;
    bool want;
  } cases[] = {
      {"longest name", "/tmp/" + std::string(NAME_MAX, 'n'), false},
      {"name too long", "/tmp/" + std::string(NAME_MAX + 1, 'n') + "/x", true},
      {"relative name too long", std::string(NAME_MAX + 1, 'n'), true},
      {"longest absolute path", absoluteOf(PATH_MAX - 1), false},
      {"absolute path too long", absoluteOf(PATH_MAX), true},
      // A relative path counts with the working folder in front of it.
      {"relative path too long with the folder", absoluteOf(PATH_MAX - cwd.size()).substr(1),
       true},
      {"short relative path", "a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pathTooLong(c.path), c.want);
  }
}
#endif

#ifndef _WIN32
// Work files: a new one is never opened through anything standing at its
// path, and an existing one is opened only when it is a regular file itself.
TEST_F(FilesystemTest, WorkFilesAreOpenedOnlyAsRegularFilesOfTheirOwn) {
  std::ofstream(path("victim")) << "the user's";
  std::ofstream(path("plain")) << "kept bytes";
  fs::create_directory(path("folder"));
  fs::create_symlink(path("victim"), path("link"));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    bool create;  // createNewFile, else openExistingFile
    bool wantOpened;
  };
  const Case cases[] = {
      {"missing", true, true},        {"plain", true, false},  {"link", true, false},
      {"folder", true, false},        {"missing", false, false}, {"plain", false, true},
      {"link", false, false},         {"folder", false, false}, {"fifo", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.create ? ", created" : ", opened"));
    fs::remove(path("missing"));
    auto file = c.create ? createNewFile(path(c.name)) : openExistingFile(path(c.name));
    EXPECT_EQ(file.has_value(), c.wantOpened);
    if (file) {
      ASSERT_TRUE((*file)->writeAt(0, "new", 3).has_value());
    } else {
      EXPECT_EQ(file.error().kind(), ErrorKind::LocalIO);
    }
  }
  std::ifstream victim(path("victim"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victim), {}), "the user's");
  std::ifstream plain(path("plain"));
  // Opened as it was: written at the offset, not truncated.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(plain), {}), "newt bytes");
}

TEST_F(FilesystemTest, PathKindLooksAtThePathItself) {
  std::ofstream(path("file")) << "x";
  fs::create_directory(path("folder"));
  fs::create_directory_symlink(path("folder"), path("link"));
  struct Case {
    std::string name;
    PathKind want;
  } cases[] = {{"file", PathKind::File},         {"folder", PathKind::Folder},
               {"link", PathKind::Link},         {"missing", PathKind::None},
               {"file/below", PathKind::None},   {"folder/missing", PathKind::None}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kind = pathKind(path(c.name));
    ASSERT_TRUE(kind.has_value()) << kind.error().message();
    EXPECT_EQ(*kind, c.want);
  }
}

#endif  // !_WIN32

}  // namespace
}  // namespace varnok::platform
