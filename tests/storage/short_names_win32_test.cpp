// Short (8.3) names, which Windows gives most long names beside them (wine
// too): a key can name an entry already in the download folder by its short
// name. Such a key is a collision, never a way into that entry.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/filesystem.h"
#include "storage/folder_lock.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

// The short name the system gave the entry at `path`, as UTF-8.
std::string shortNameOf(const fs::path& path) {
  wchar_t buffer[MAX_PATH * 4];
  DWORD got = GetShortPathNameW(path.wstring().c_str(), buffer, MAX_PATH * 4);
  if (got == 0 || got >= MAX_PATH * 4) return "";
  std::u8string name = fs::path(std::wstring(buffer, got)).filename().u8string();
  return std::string(name.begin(), name.end());
}

class ShortNameTest : public StorageTest {};

// As seen: a key of the short name of the user's own file replaced it; one
// under the short name of the checkpoint folder was written into it and
// removed with it, and counted as downloaded.
TEST_F(ShortNameTest, AKeyNamingAnExistingEntryByItsShortNameIsLeftOut) {
  fs::create_directories(downloadDir() / "longer folder name");
  writeFile(downloadDir() / "REPORT-FINAL.CSV", "the user's own");
  writeFile(downloadDir() / "longer folder name" / "kept.txt", "kept");
  // The dialogue takes the folder's lock, which makes the checkpoint folder.
  auto lock = lockDownloadFolder(platform::defaultFileSystem(), downloadFolder_);
  ASSERT_TRUE(lock && lock->lock);
  const std::string report = shortNameOf(downloadDir() / "REPORT-FINAL.CSV");
  const std::string checkpoint = shortNameOf(downloadDir() / ".checkpoint");
  const std::string folder = shortNameOf(downloadDir() / "longer folder name");
  if (report.empty() || report == "REPORT-FINAL.CSV" || checkpoint == ".checkpoint") {
    GTEST_SKIP() << "this volume gives no short names";
  }
  put("d/ok.txt", "ok");
  put("d/" + report, "replaces the user's file");
  put("d/" + checkpoint, "a file where the checkpoint folder is");
  put("d/" + folder + "/kept.txt", "into another folder");
  // Beside the prefix "d/": the emulator keeps no file and folder of one name.
  put("e/ok.txt", "ok");
  put("e/" + checkpoint + "/inside.txt", "removed with the checkpoint folder");

  auto result = download("d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  for (const std::string& line :
       {"Skipping object key that is the short name of another file or folder there: d/" + report,
        "Skipping object key that is the short name of another file or folder there: d/" +
            folder + "/kept.txt",
        "Skipping unsafe object key: d/" + checkpoint}) {
    EXPECT_NE(output_.find(line + "\n"), std::string::npos) << line << "\n" << output_;
  }
  EXPECT_NE(output_.find("Download completed: 1 successful, 0 failed"), std::string::npos)
      << output_;
  // Repeated after the summary, where the progress screens cannot wipe them.
  EXPECT_NE(output_.find("\n3 object keys were left out:\n"), std::string::npos) << output_;

  fs::remove(downloadDir() / "ok.txt");
  result = download("e/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("Skipping unsafe object key: e/" + checkpoint + "/inside.txt\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("Download completed: 1 successful, 0 failed"), std::string::npos)
      << output_;
  EXPECT_EQ(readAll(downloadDir() / "REPORT-FINAL.CSV"), "the user's own");
  EXPECT_EQ(readAll(downloadDir() / "longer folder name" / "kept.txt"), "kept");
  EXPECT_EQ(readAll(downloadDir() / "ok.txt"), "ok");
}

// A name of the form of a short name that is an entry's own long name (the
// file a key put there in an earlier run) is exact: the key keeps it.
TEST_F(ShortNameTest, AnEntrysOwnNameOfThatFormIsNoCollision) {
  put("d/AB~1.TXT", "v1");
  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(readAll(downloadDir() / "AB~1.TXT"), "v1");
  put("d/AB~1.TXT", "version 2");
  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(output_.find("short name"), std::string::npos) << output_;
  EXPECT_EQ(readAll(downloadDir() / "AB~1.TXT"), "version 2");
}

}  // namespace
}  // namespace varnok::storage
