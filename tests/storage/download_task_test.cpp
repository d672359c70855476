// The download task against the emulator: sizing, skip test, attempts, the
// restart question, cancellation and the checkpoint folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string_view>
#include <mutex>
#include <condition_variable>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "console/output.h"
#include "oss/file_downloader.h"
#include "platform/filesystem.h"
#include "platform/fault_file_system.h"
#include "storage/connection.h"
#include "storage/file_retry.h"
#include "storage/folder_lock.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

using console::formatFileSize;

class DownloadTaskTest : public StorageTest {
 protected:
  // Puts every object of `objects` and remembers it for sameAsRemote.
  void putAll(const std::map<std::string, std::string>& objects) {
    for (const auto& [key, content] : objects) {
      put(key, content);
      remote_[key] = content;
    }
  }

  // The output from the first line up to the end of the start header.
  static std::string sizingAndHeader(int total, int skipped, int pending,
                                     const std::vector<std::string>& skippedKeys, int64_t doneBytes,
                                     int64_t pendingBytes) {
    std::string text = "Calculating file sizes...\n";
    for (const std::string& key : skippedKeys) text += "Skipping downloaded file: " + key + "\n";
    const std::string all = formatFileSize(doneBytes + pendingBytes);
    const std::string done = formatFileSize(doneBytes);
    const std::string rest = formatFileSize(pendingBytes);
    text += "\nFile Statistics: Total " + std::to_string(total) + " files (Completed: " +
            std::to_string(skipped) + ", Pending: " + std::to_string(pending) + ")\n";
    text += "Space Statistics: Total Size " + all + " (Downloaded: " + done + ", Pending: " +
            rest + ")\n";
    if (pending == 0) return text + "All files have been downloaded\n";
    text += "Starting download task (Total: " + std::to_string(total) +
            " files, Completed: " + std::to_string(skipped) + ", Pending: " +
            std::to_string(pending) + ")\n";
    text += "Total Size: " + all + " (Downloaded: " + done + ", Pending: " + rest + ")\n\n";
    return text;
  }

  static std::string summary(int successful, int failed) {
    return "\n📊 Download completed: " + std::to_string(successful) + " successful, " +
           std::to_string(failed) + " failed\n";
  }

  static std::string question() {
    return "\nDownload failed. Do you want to restart the entire download task? (y/n): ";
  }

  // Name `i` of the objects a fresh folder holds: f00, f01, ...
  static std::string fileName(size_t i) { return fmt::format("f{:02}", i); }

  // A case of its own: no download folder, faults or logged requests, and
  // `files` objects (fileName(i), holding "content of " and that name) in a
  // folder of the bucket that no earlier case used. Returns its prefix.
  std::string freshFolder(size_t files) {
    const std::string prefix = "case" + std::to_string(++folders_) + "/";
    fs::remove_all(downloadDir());
    emulator_->clearFaults();
    emulator_->clearRequests();
    for (size_t i = 0; i < files; ++i) {
      putAll({{prefix + fileName(i), "content of " + fileName(i)}});
    }
    return prefix;
  }

  // The next `count` requests of `key` get `status`.
  void answerWith(const std::string& key, int status, int count) {
    oss_emulator::Fault fault;
    fault.key = key;
    fault.errorStatus = status;
    fault.errorCount = count;
    emulator_->setFault(fault);
  }

  std::vector<std::string> successful() const {
    return connection_->stats ? connection_->stats->successful : std::vector<std::string>{};
  }

  std::map<std::string, std::string> remote_;
  int folders_ = 0;  // made by freshFolder
};

TEST_F(DownloadTaskTest, DownloadsAFolderTreeByteForByte) {
  const std::string big = randomBytes(300 * 1024, 7);
  putAll({
      {"data/a.csv", "id,value\n1,2\n"},
      {"data/sub/deep/b.bin", big},
      {"data/图片/中文 文件.txt", "你好"},
      {"data/🚀 launch+plan%20.txt", "emoji"},
      {"data/empty.txt", ""},
  });
  put("data/marker/", "");
  put("data/", "");
  put("other/x.txt", "outside the prefix");

  auto result = download("data/");
  ASSERT_TRUE(result.has_value()) << result.error().message();

  const std::vector<std::string> keys = {"data/a.csv", "data/empty.txt", "data/sub/deep/b.bin",
                                         "data/图片/中文 文件.txt", "data/🚀 launch+plan%20.txt"};
  int64_t bytes = 0;
  for (const auto& [key, content] : remote_) bytes += static_cast<int64_t>(content.size());
  // On Windows "%20" in a name would read as an escape: the program says
  // which name it took instead.
  const std::string renamed =
      test::kWindows ? "Renamed object key for Windows: data/🚀 launch+plan%20.txt -> " +
                           test::utf8(local("🚀 launch+plan%20.txt")) + "\n"
                     : "";
  EXPECT_TRUE(output_.starts_with(renamed + sizingAndHeader(5, 0, 5, {}, 0, bytes))) << output_;
  // ... and says it again after the summary, where no progress screen wipes it.
  const std::string repeated =
      test::kWindows ? "\n1 object key is stored under another name on this system:\n"
                       "  data/🚀 launch+plan%20.txt -> " +
                           test::utf8(local("🚀 launch+plan%20.txt")) + "\n"
                     : "";
  EXPECT_TRUE(output_.ends_with(summary(5, 0) + repeated)) << output_;
  // Files run side by side and count in the order they complete.
  std::vector<std::string> done = successful();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, keys);
  for (const auto& [key, content] : remote_) {
    SCOPED_TRACE(key);
    EXPECT_EQ(readAll(local(key.substr(5))), content);
  }
  // Folder markers make no folder; nothing but the objects is left behind.
  EXPECT_FALSE(fs::exists(local("marker")));
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"a.csv", "empty.txt", "sub/deep/b.bin",
                                                    "图片/中文 文件.txt",
                                                    "🚀 launch+plan%20.txt"}));
  EXPECT_FALSE(checkpointFolderExists());
}

TEST_F(DownloadTaskTest, PrefixWithoutSlashTakesSiblingsIntoTheirOwnFolders) {
  putAll({{"data/2024/a.txt", "a"}, {"data/2024-old/b.txt", "bb"}, {"data/2025/c.txt", "c"}});
  auto result = download("data/2024");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"-old/b.txt", "a.txt"}));
  EXPECT_EQ(readAll(local("-old/b.txt")), "bb");
}

TEST_F(DownloadTaskTest, EmptyPrefixTakesTheWholeBucket) {
  putAll({{"top.txt", "t"}, {"x/y/z.txt", "z"}});
  auto result = download("");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"top.txt", "x/y/z.txt"}));
}

// The download folder may be the working folder itself ("." or a path that
// comes back to it), so that top-level keys have no folder part of their own.
TEST_F(DownloadTaskTest, WorkingFolderAsDownloadFolder) {
  putAll({{"d/top.txt", "top"}, {"d/sub/x.txt", "x"}});
  fs::create_directories(downloadDir() / "back");
  const fs::path previous = fs::current_path();
  fs::current_path(downloadDir());
  struct Restore {
    fs::path path;
    ~Restore() { fs::current_path(path); }
  } restore{previous};
  for (const char* folder : {".", "./", "back/.."}) {
    SCOPED_TRACE(folder);
    fs::remove(local("top.txt"));
    fs::remove_all(local("sub"));
    downloadFolder_ = folder;
    auto result = download("d/");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(readAll(local("top.txt")), "top");
    EXPECT_EQ(readAll(local("sub/x.txt")), "x");
    EXPECT_TRUE(output_.ends_with(summary(2, 0))) << output_;
    EXPECT_FALSE(checkpointFolderExists());
  }
}

TEST_F(DownloadTaskTest, SkipsFilesPresentWithTheRemoteSize) {
  putAll({{"d/a", std::string(10, 'a')}, {"d/b", std::string(20, 'b')},
          {"d/c", std::string(30, 'c')}});
  // Same size, other content: kept as it is. Other size, larger or smaller:
  // fetched and replaced.
  writeFile(local("a"), std::string(15, 'y'));
  writeFile(local("b"), std::string(20, 'x'));
  writeFile(local("c"), "short");

  auto result = download("d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(output_.starts_with(
      "Calculating file sizes...\n"
      "Skipping downloaded file: d/b\n"
      "\n"
      "File Statistics: Total 3 files (Completed: 1, Pending: 2)\n"
      "Space Statistics: Total Size 60.00 B (Downloaded: 20.00 B, Pending: 40.00 B)\n"
      "Starting download task (Total: 3 files, Completed: 1, Pending: 2)\n"
      "Total Size: 60.00 B (Downloaded: 20.00 B, Pending: 40.00 B)\n\n"))
      << output_;
  // The progress screens count the skipped bytes and the bytes of both files
  // in flight; the last one shows the task whole.
  EXPECT_TRUE(output_.ends_with("Total Progress: 100.0% (60.00 B/60.00 B)\n" + summary(2, 0)))
      << output_;
  EXPECT_NE(output_.find("Progress: [2/2]\n"), std::string::npos) << output_;
  EXPECT_EQ(readAll(local("a")), std::string(10, 'a'));
  EXPECT_EQ(readAll(local("b")), std::string(20, 'x'));
  EXPECT_EQ(readAll(local("c")), std::string(30, 'c'));
  std::vector<std::string> done = successful();
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::string>{"d/a", "d/c"}));
}

// A run killed right after putting a file of several parts in place leaves its
// record beside it; the next task skips the file and removes that record.
TEST_F(DownloadTaskTest, ASkippedFileLosesTheRecordAKillLeftBehind) {
  const std::string content = randomBytes(31 * 1024 * 1024, 5);
  putAll({{"d/big.bin", content}, {"d/small.txt", "small"}});
  writeFile(local("big.bin"), content);
  writeFile(local("small.txt"), "small");
  const fs::path record = fs::absolute(local("big.bin")).string() + ".temp.vvcp";
  writeFile(record, "a record of a finished download");

  auto result = download("d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("Skipping downloaded file: d/big.bin\n"), std::string::npos) << output_;
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(readAll(local("big.bin")), content);
}

// What killed runs left in the download folder goes when the next task
// starts, whatever is left to download: the checkpoint folder, and the
// temporary files of record saves of the task's objects (whatever process
// they name: no other run works in a locked folder). What is not recognisably
// this task's stays, a listed object named like a work file included.
TEST_F(DownloadTaskTest, LeftoversOfKilledRunsGoWhenATaskStarts) {
  putAll({{"d/a.bin", "aaaa"},
          {"d/sub/b.bin", "bbbb"},
          {"d/a.bin.temp.vvcp.tmp-7-1-2", "named like a spare"}});
  struct Leftover {
    std::string path;
    bool goneWhenListed;  // else it stays
    bool goneAlways;
  } leftovers[] = {
      {".checkpoint/old-record", true, true},
      {".checkpoint/deeper/x", true, true},
      {"a.bin.temp.vvcp.tmp-4242-0-123", true, false},
      {"sub/b.bin.temp.vvcp.tmp-1-3-9", true, false},
      {"a.bin.temp.vvcp.tmp-x-0-1", false, false},
      {"other.bin.temp", false, false},
      {"other.bin.temp.vvcp", false, false},
      {"other.bin.temp.vvcp.tmp-4242-0-1", false, false},
  };
  struct Scenario {
    const char* name;
    std::string prefix;
    bool bPresent;  // else it is downloaded
    bool locked;    // the folder held as the program holds it
  } scenarios[] = {
      {"a file to download, the folder locked", "d/", false, true},
      {"nothing to download", "d/", true, false},
      {"nothing listed", "none/", true, false},
  };
  for (const Scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    fs::remove_all(downloadDir());
    for (const Leftover& l : leftovers) writeFile(local(l.path), "left");
    writeFile(local("a.bin"), "aaaa");
    writeFile(local("a.bin.temp.vvcp.tmp-7-1-2"), "named like a spare");
    if (sc.bPresent) writeFile(local("sub/b.bin"), "bbbb");
    std::unique_ptr<FolderLock> lock;
    if (sc.locked) {
      auto taken = lockDownloadFolder(platform::defaultFileSystem(), downloadFolder_);
      ASSERT_TRUE(taken && taken->lock) << (taken ? "held" : taken.error().message());
      lock = std::move(taken->lock);
    }

    auto result = download(sc.prefix);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    const bool listed = sc.prefix == "d/";
    for (const Leftover& l : leftovers) {
      EXPECT_EQ(fs::exists(local(l.path)), !(l.goneAlways || (listed && l.goneWhenListed)))
          << l.path;
    }
    EXPECT_EQ(readAll(local("a.bin.temp.vvcp.tmp-7-1-2")), "named like a spare");
    EXPECT_EQ(readAll(local("sub/b.bin")), "bbbb");
    if (lock) {
      // The lock file stays while it is held, alone in the checkpoint folder.
      EXPECT_EQ(std::distance(fs::directory_iterator(downloadDir() / ".checkpoint"),
                              fs::directory_iterator()),
                1);
      EXPECT_TRUE(fs::exists(downloadDir() / ".checkpoint" / kFolderLockName));
      lock.reset();
    }
    EXPECT_FALSE(checkpointFolderExists());
  }
}

TEST_F(DownloadTaskTest, AFolderOfTheRightSizeIsNotADownloadedCopy) {
  writeFile(local("x/inside.txt"), "user data");
  auto folderSize = platform::defaultFileSystem().fileSize(local("x").string());
  ASSERT_TRUE(folderSize.has_value());
  put("d/x", std::string(static_cast<size_t>(*folderSize), 'x'));

  emulator_->clearRequests();
  auto result = download("d/", "n\n");
  EXPECT_EQ(output_.find("Skipping downloaded file"), std::string::npos) << output_;
  EXPECT_NE(output_.find("(Completed: 0, Pending: 1)"), std::string::npos) << output_;
  // The folder cannot be replaced by the file: reported at once with its
  // path, never taken as done, nothing fetched, and no restart question (a
  // rerun would meet the same folder).
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("Failed to download d/x after 1 attempts: " + local("x").string() +
                         ": a folder stands where the file must be stored\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(output_.find("(y/n)"), std::string::npos) << output_;
  EXPECT_TRUE(output_.ends_with(summary(0, 1))) << output_;
  EXPECT_EQ(readAll(local("x/inside.txt")), "user data");
  for (const auto& r : emulator_->requests()) {
    EXPECT_FALSE(r.method == "GET" && !r.key.empty()) << r.key;
  }
}

TEST_F(DownloadTaskTest, EndsDuringSizingWhenNothingIsPending) {
  put("d/a", "aaa");
  writeFile(local("a"), "zzz");
  // An earlier task's record stays in place when a run ends during sizing.
  auto earlier = std::make_shared<DownloadStats>();
  connection_->stats = earlier;
  emulator_->clearRequests();

  auto result = download("d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(output_, sizingAndHeader(1, 1, 0, {"d/a"}, 3, 0));
  EXPECT_EQ(connection_->stats, earlier);
  EXPECT_FALSE(checkpointFolderExists());
  for (const auto& r : emulator_->requests()) EXPECT_TRUE(r.key.empty()) << r.key;
}

TEST_F(DownloadTaskTest, NothingListedPrintsOneLine) {
  put("d/", "");
  put("d/marker/", "");
  for (const char* prefix : {"d/", "missing/"}) {
    SCOPED_TRACE(prefix);
    auto result = download(prefix);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(output_, "No files found to download\n");
    EXPECT_TRUE(localFiles().empty());
    EXPECT_FALSE(checkpointFolderExists());
  }
}

TEST_F(DownloadTaskTest, EmptyFilesArePendingAndCreated) {
  putAll({{"z/empty", ""}});
  auto result = download("z/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(output_.starts_with(sizingAndHeader(1, 0, 1, {}, 0, 0))) << output_;
  EXPECT_EQ(output_.find("All files have been downloaded"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(local("empty")));
  EXPECT_EQ(fs::file_size(local("empty")), 0u);
  EXPECT_TRUE(output_.ends_with(summary(1, 0))) << output_;
}

// A chosen file entry downloads that one object: the keys that merely begin
// with its name ("report.csv.bak", "report.csv.d/in", "report.csvx" whose
// remainder would be stored over another name) are other files.
TEST_F(DownloadTaskTest, AChosenFileTakesThatObjectOnly) {
  putAll({{"data/sub/report.csv", "r,1\n"},
          {"data/sub/report.csv.bak", "old"},
          {"data/sub/report.csv.d/in", "inner"},
          {"data/sub/report.csvx", "other"}});
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto result = download("data/sub/report.csv");
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(localFiles(), std::vector<std::string>{"report.csv"});
    EXPECT_EQ(readAll(local("report.csv")), "r,1\n");
    if (run == 0) {
      EXPECT_TRUE(output_.starts_with(sizingAndHeader(1, 0, 1, {}, 0, 4))) << output_;
    } else {
      EXPECT_EQ(output_, sizingAndHeader(1, 1, 0, {"data/sub/report.csv"}, 4, 0));
    }
  }
  for (const auto& r : emulator_->requests()) {
    if (r.method == "GET" && !r.key.empty()) {
      EXPECT_EQ(r.key, "data/sub/report.csv");
    }
  }
}

TEST_F(DownloadTaskTest, KeysInTheCheckpointFolderAreLeftOutWithANotice) {
  // Keys with ".." segments cannot even be stored by the emulator; their rule
  // is covered by the local path tests. A key inside the task's own checkpoint
  // folder can be stored, and must not be written where the task deletes.
  putAll({{"data/ok.txt", "ok"}, {"data/.checkpoint/evil", "evil"}});
  ASSERT_FALSE(emulator_->putObject(kBucket, "data/../escape.txt", "x"));

  auto result = download("data/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_TRUE(output_.starts_with("Skipping unsafe object key: data/.checkpoint/evil\n" +
                                  sizingAndHeader(1, 0, 1, {}, 0, 2)))
      << output_;
  EXPECT_EQ(localFiles(), std::vector<std::string>{"ok.txt"});
  EXPECT_FALSE(checkpointFolderExists());
}

TEST_F(DownloadTaskTest, FailuresThatEndTheTaskWithoutTheQuestion) {
  putAll({{"d/a", "a"}, {"d/x/b", "b"}});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string errorStart;
    bool statisticsPrinted;
    std::function<void()> verify;
  };
  const Case cases[] = {
      {"a file stands where the download folder must go",
       [&] { writeFile(downloadDir(), "not a folder"); }, "", false,
       [&] { EXPECT_EQ(readAll(downloadDir()), "not a folder"); }},
      {"a file named like the checkpoint folder",
       [&] { writeFile(downloadDir() / ".checkpoint", "mine"); },
       "failed to create checkpoint directory: ", true,
       // The user's file is not touched, and nothing was fetched.
       [&] { EXPECT_EQ(localFiles(), std::vector<std::string>{".checkpoint"}); }},
      {"a file stands where a key needs a folder", [&] { writeFile(local("x"), "in the way"); },
       "failed to download d/x/b: ", true,
       [&] {
         EXPECT_EQ(readAll(local("a")), "a");
         EXPECT_FALSE(checkpointFolderExists());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    c.arrange();
    auto result = download("d/");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message().starts_with(c.errorStart)) << result.error().message();
    if (c.statisticsPrinted) {
      EXPECT_NE(output_.find("Space Statistics"), std::string::npos) << output_;
    } else {
      EXPECT_EQ(output_, "");
    }
    // No summary and no question on these ways out.
    EXPECT_EQ(output_.find("Download completed"), std::string::npos) << output_;
    EXPECT_EQ(output_.find("(y/n)"), std::string::npos) << output_;
    c.verify();
  }
}

TEST_F(DownloadTaskTest, AFailingListingPagePrintsNothing) {
  for (int i = 0; i < oss::kMaxListKeys + 20; ++i) put("many/f" + std::to_string(i), "x");
  emulator_->failListingPage(2);
  auto result = download("many/");
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message().find("InternalError"), std::string::npos)
      << result.error().message();
  EXPECT_EQ(output_, "");
  EXPECT_TRUE(localFiles().empty());
}

// Attempts of one file. The emulator answers "408 RequestTimeout" (transient)
// or "403 AccessDenied" (not transient) to the first requests of a key, or
// drops every connection. Each attempt of the task is one downloader call,
// which itself asks up to kPartRetry.maxAttempts times for a transient failure.
TEST_F(DownloadTaskTest, AttemptsPausesAndTheFailureLine) {
  constexpr int kPerAttempt = oss::FileDownloader::kPartRetry.maxAttempts;
  struct Case {
    const char* name;
    int status;  // 0: every connection drops before the body
    int count;   // requests answered with `status`
    int attemptsShown;  // 0: the file succeeds
    std::vector<int64_t> pauses;
    int wantRequests;
    const char* wantInCause;
  };
  // The worst case for one part: every request of every attempt fails.
  const int worstCase = kFileRetry.maxAttempts * kPerAttempt;
  const Case cases[] = {
      {"transient in four attempts, then success", 408, 4 * kPerAttempt, 0, {1, 2, 4, 8},
       4 * kPerAttempt + 1, ""},
      {"transient in five attempts", 408, 5 * kPerAttempt, 5, {1, 2, 4, 8}, worstCase,
       "RequestTimeout"},
      {"connection drops every time", 0, 0, 5, {1, 2, 4, 8}, worstCase, "EOF"},
      {"transient in one attempt", 408, kPerAttempt, 0, {1}, kPerAttempt + 1, ""},
      {"transient once, cured inside the attempt", 408, 1, 0, {}, 2, ""},
      {"not transient", 403, 1, 1, {}, 1, "AccessDenied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    pauses_.clear();
    emulator_->clearFaults();
    // "d/fine" is listed first, so it starts before "d/flaky" can fail.
    putAll({{"d/fine", "fine"}, {"d/flaky", "flaky content"}});
    oss_emulator::Fault fault;
    fault.key = "d/flaky";
    if (c.status != 0) {
      fault.errorStatus = c.status;
      fault.errorCount = c.count;
    } else {
      fault.dropAfterBytes = 0;
      fault.dropCount = 1000000;
    }
    emulator_->setFault(fault);
    emulator_->clearRequests();

    auto result = download("d/", "n\n");
    EXPECT_EQ(pauses_, c.pauses);
    int requests = 0;
    for (const auto& r : emulator_->requests()) requests += r.key == "d/flaky";
    EXPECT_EQ(requests, c.wantRequests);
    const int retries = static_cast<int>(c.pauses.size());
    for (int n = 2; n <= 5; ++n) {
      const std::string retry = "\nRetrying download for d/flaky (Attempt " + std::to_string(n) +
                                " of 5)...\nWaiting " + std::to_string(int64_t{1} << (n - 2)) +
                                "s before next attempt...\n";
      EXPECT_EQ(output_.find(retry) != std::string::npos, n <= retries + 1) << n << output_;
    }
    if (c.attemptsShown == 0) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(readAll(local("flaky")), "flaky content");
      EXPECT_TRUE(output_.ends_with(summary(2, 0))) << output_;
      // The last screen of the file tells which attempt it is.
      if (retries > 0) {
        const std::string warning = "⚠️ Download failed " + std::to_string(retries) +
                                    " times, attempt " + std::to_string(retries + 1) + " of 5\n";
        EXPECT_NE(output_.find(warning), std::string::npos) << output_;
      }
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "download task terminated by user");
    ASSERT_NE(connection_->stats, nullptr);
    ASSERT_EQ(connection_->stats->failed.count("d/flaky"), 1u);
    const std::string cause = connection_->stats->failed.at("d/flaky").message();
    EXPECT_NE(cause.find(c.wantInCause), std::string::npos) << cause;
    const std::string failure = "\n❌ Failed to download d/flaky after " +
                                std::to_string(c.attemptsShown) + " attempts: " + cause + "\n";
    // "d/fine" runs beside it and completes before the question.
    EXPECT_TRUE(output_.ends_with(failure + question() + summary(1, 1))) << output_;
    EXPECT_EQ(readAll(local("fine")), "fine");
    EXPECT_FALSE(fs::exists(local("flaky")));
    EXPECT_FALSE(checkpointFolderExists());
  }
}

// The restart question after a file failed for good ("d/c", refused once). It
// is the last of three started together, so the two before it complete.
TEST_F(DownloadTaskTest, RestartQuestion) {
  struct Case {
    const char* name;
    const char* input;
    int asked;
    int invalid;
    bool restart;
  };
  const Case cases[] = {
      {"y", "y\n", 1, 0, true},
      {"upper-case Y", "Y\n", 1, 0, true},
      {"spaces around y", " y \n", 1, 0, true},
      {"last y without line feed", "y", 1, 0, true},
      {"n", "n\n", 1, 0, false},
      {"upper-case N", "N\n", 1, 0, false},
      {"unusable answers first", "yes\nno\n\nn\n", 4, 3, false},
      {"unusable answers then y", "maybe\ny\n", 2, 1, true},
      {"end of input", "", 1, 0, false},
      {"end of input after an unusable answer", "yes\n", 2, 1, false},
      {"unusable last answer without line feed", "maybe", 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    emulator_->clearFaults();
    putAll({{"d/a", "aaaa"}, {"d/b", "bbbbbb"}, {"d/c", "cc"}});
    oss_emulator::Fault fault;
    fault.key = "d/c";
    fault.errorStatus = 403;
    fault.errorCount = 1;
    emulator_->setFault(fault);

    auto result = download("d/", c.input);
    EXPECT_EQ(countOf(output_, question()), static_cast<size_t>(c.asked)) << output_;
    EXPECT_EQ(countOf(output_, "Invalid input. Please enter 'y' or 'n'\n"),
              static_cast<size_t>(c.invalid))
        << output_;
    const size_t asked = output_.rfind(question());
    ASSERT_NE(asked, std::string::npos);
    const std::string after = output_.substr(asked + question().size());
    if (!c.restart) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), "download task terminated by user");
      EXPECT_EQ(after, summary(2, 1));
      // The refused file left no empty temporary file behind.
      EXPECT_EQ(localFiles(), (std::vector<std::string>{"a", "b"}));
      EXPECT_FALSE(checkpointFolderExists());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().message();
    // The failed run's summary, then a whole new run that skips what the
    // first one completed.
    EXPECT_TRUE(after.starts_with(summary(2, 1) + "\nRestarting download task...\n" +
                                  sizingAndHeader(3, 2, 1, {"d/a", "d/b"}, 10, 2)))
        << after;
    EXPECT_TRUE(after.ends_with(summary(1, 0))) << after;
    EXPECT_EQ(successful(), (std::vector<std::string>{"d/c"}));
    EXPECT_TRUE(connection_->stats->failed.empty());
    EXPECT_EQ(readAll(local("b")), "bbbbbb");
    EXPECT_EQ(readAll(local("c")), "cc");
    EXPECT_FALSE(checkpointFolderExists());
  }
}

TEST_F(DownloadTaskTest, CancelledBeforeTheTaskDoesNothing) {
  put("d/a", "a");
  CancelContext ctx;
  ctx.cancel();
  auto result = download("d/", "", ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error()));
  EXPECT_EQ(output_, "");
  EXPECT_FALSE(fs::exists(downloadDir()));
}

TEST_F(DownloadTaskTest, CancelledBetweenFilesPrintsTheSummaryAndCleansUp) {
  putAll({{"d/a", "a"}, {"d/b", "b"}});
  CancelContext ctx;
  // The start header is flushed right before the first file's turn.
  auto result = download("d/", "", ctx, [&](const std::string& text) {
    if (text.find("Starting download task") != std::string::npos) ctx.cancel();
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error()));
  EXPECT_TRUE(output_.ends_with("Total Size: 2.00 B (Downloaded: 0.00 B, Pending: 2.00 B)\n\n" +
                                summary(0, 0) + "\nDownload interrupted, cleaning up...\n"))
      << output_;
  EXPECT_TRUE(localFiles().empty());
  EXPECT_FALSE(checkpointFolderExists());
}

// Words in a key never make a failure look transient: a checksum mismatch
// fails after one attempt whatever the key says.
TEST_F(DownloadTaskTest, AChecksumMismatchGetsOneAttemptWhateverTheKey) {
  for (const std::string key : {"p/small.bin", "network/x.bin", "geo/geofence.csv",
                                "timeout/connection reset EOF.bin"}) {
    SCOPED_TRACE(key);
    fs::remove_all(downloadDir());
    pauses_.clear();
    emulator_->clearFaults();
    emulator_->clearRequests();
    const std::string prefix = key.substr(0, key.find('/') + 1);
    put(key, randomBytes(4000, 8));
    oss_emulator::Fault fault;
    fault.key = key;
    fault.flipByte = true;
    emulator_->setFault(fault);

    auto result = download(prefix, "n\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(pauses_.empty());
    EXPECT_EQ(countOf(output_, "Retrying download"), 0u) << output_;
    EXPECT_NE(output_.find("\n❌ Failed to download " + key + " after 1 attempts: "),
              std::string::npos)
        << output_;
    int requests = 0;
    for (const auto& r : emulator_->requests()) requests += r.key == key && r.method == "GET";
    EXPECT_EQ(requests, 1);
  }
}

// An interrupt during the pause between attempts ends the task the way an
// interrupt inside a file does, with no further request. The pause waits on
// the context: here it would last a minute, and must end on the interrupt.
TEST_F(DownloadTaskTest, CancelledDuringAPauseEndsLikeAnInterruptInsideAFile) {
  constexpr int kPerAttempt = oss::FileDownloader::kPartRetry.maxAttempts;
  // One file: files beside it would run in flight with it (the interrupt of
  // several files in flight has its own test).
  putAll({{"d/a", "aaa"}});
  oss_emulator::Fault fault;
  fault.key = "d/a";
  fault.dropAfterBytes = 0;
  fault.dropCount = 1000000;
  emulator_->setFault(fault);
  std::atomic<int> pausesInterrupted = 0;
  std::atomic<int> pausesRunOut = 0;
  const std::string endpoint = "http://" + emulator_->endpoint();
  oss::ClientConfig config{options_.region, endpoint, options_.accessKeyId,
                           options_.accessKeySecret};
  config.sleeper = [&](const CancelContext& ctx, std::chrono::milliseconds pause) {
    if (pause < std::chrono::seconds(1)) return ctx.cancelled();  // a request's retry
    const bool interrupted = sleepOn(ctx, std::chrono::minutes(1));
    ++(interrupted ? pausesInterrupted : pausesRunOut);
    return interrupted;
  };
  connection_->client = std::make_unique<oss::Client>(config);
  CancelContext ctx;
  auto result = download("d/", "y\n", ctx, [&](const std::string& text) {
    if (text.ends_with("Waiting 1s before next attempt...\n")) ctx.cancel();
  });
  EXPECT_EQ(pausesInterrupted, 1) << "the pause between attempts did not wait on the interrupt";
  EXPECT_EQ(pausesRunOut, 0) << "the pause between attempts ignored the interrupt";
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error())) << result.error().message();
  EXPECT_EQ(countOf(output_, "Retrying download for d/a"), 1u) << output_;
  EXPECT_EQ(output_.find("Failed to download"), std::string::npos) << output_;
  EXPECT_EQ(output_.find("(y/n)"), std::string::npos) << output_;
  EXPECT_TRUE(output_.ends_with("Waiting 1s before next attempt...\n" + summary(0, 0) +
                                "\nDownload interrupted, cleaning up...\n"))
      << output_;
  int requests = 0;
  for (const auto& r : emulator_->requests()) requests += r.key == "d/a" && r.method == "GET";
  EXPECT_EQ(requests, kPerAttempt) << "an attempt after the interrupt";
  // The failed attempt wrote nothing a later task could resume, so it left no
  // temporary file.
  EXPECT_FALSE(fs::exists(fs::absolute(local("a")).string() + ".temp"));
  EXPECT_FALSE(checkpointFolderExists());
}

TEST_F(DownloadTaskTest, CancelledMidFileKeepsTheTemporaryFileForLater) {
  const std::string content = randomBytes(2 * 1024 * 1024, 3);
  putAll({{"d/big.bin", content}});
  oss_emulator::Fault fault;
  fault.key = "d/big.bin";
  fault.throttleBytesPerSecond = 256 * 1024;
  emulator_->setFault(fault);
  const fs::path temp = fs::absolute(local("big.bin")).string() + ".temp";

  CancelContext ctx;
  // Cancels once the first bytes have reached the temporary file.
  std::jthread canceller([&](std::stop_token stop) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (fs::file_size(temp, ec) > 0 && !ec) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ctx.cancel();
  });
  auto result = download("d/", "y\n", ctx);
  canceller.request_stop();
  canceller.join();

  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error()));
  EXPECT_EQ(output_.find("(y/n)"), std::string::npos) << output_;
  EXPECT_TRUE(output_.ends_with(summary(0, 0) + "\nDownload interrupted, cleaning up...\n"))
      << output_;
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(local("big.bin")));
  EXPECT_FALSE(checkpointFolderExists());

  // A later task for the same folder completes the file.
  emulator_->clearFaults();
  auto again = download("d/");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(readAll(local("big.bin")), content);
  EXPECT_FALSE(fs::exists(temp));
}

// Objects named like the task's work files are the user's files: they are
// downloaded, skipped and kept like any other, and the work files of their
// neighbours take other names.
TEST_F(DownloadTaskTest, WorkFilesNeverTakeAListedObjectsName) {
  putAll({{"cl/x", "first x"},
          {"cl/x.temp", "an object named like a temporary file"},
          {"cl/x.temp.vvcp", "an object named like a record"}});
  auto first = download("cl/");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"x", "x.temp", "x.temp.vvcp"}));

  putAll({{"cl/x", "x, changed on the service"}});
  auto second = download("cl/");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  const int64_t kept = static_cast<int64_t>(remote_["cl/x.temp"].size() +
                                            remote_["cl/x.temp.vvcp"].size());
  EXPECT_TRUE(output_.starts_with(sizingAndHeader(3, 2, 1, {"cl/x.temp", "cl/x.temp.vvcp"}, kept,
                                                  static_cast<int64_t>(remote_["cl/x"].size()))))
      << output_;
  EXPECT_TRUE(output_.ends_with(summary(1, 0))) << output_;
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"x", "x.temp", "x.temp.vvcp"}));
  for (const auto& [key, content] : remote_) EXPECT_EQ(readAll(local(key.substr(3))), content);
}

// "y" fails for good while "y.temp" is an object of its own: the failure
// removes only the task's own empty work file.
TEST_F(DownloadTaskTest, AFailedFileLeavesTheObjectNamedLikeItsTemporaryFile) {
  putAll({{"d/y", "why"}, {"d/y.temp", "the user's y.temp"}});
  ASSERT_TRUE(download("d/").has_value());
  fs::remove(local("y"));
  oss_emulator::Fault fault;
  fault.key = "d/y";
  fault.errorStatus = 403;
  fault.errorCount = 1000;
  emulator_->setFault(fault);
  for (const char* answer : {"n\n", "y\nn\n"}) {
    SCOPED_TRACE(answer);
    auto result = download("d/", answer);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(localFiles(), std::vector<std::string>{"y.temp"});
    EXPECT_EQ(readAll(local("y.temp")), "the user's y.temp");
  }
}

// A path the system cannot name fails that file alone, before any request;
// the files after it are still downloaded.
TEST_F(DownloadTaskTest, AnOverlongPathFailsThatFileOnly) {
  if (test::kWindows) GTEST_SKIP() << "Linux's limit of 4096 bytes on a path; Windows has its own";
  // A download folder of 3950 bytes: a name of 200 bytes passes the system's
  // limit on a whole path (4096 on Linux), a short one still fits.
  fs::path deep = fs::absolute(base_ / "dl");
  while (deep.string().size() + 201 <= 3950) deep /= std::string(200, 'f');
  deep /= std::string(3950 - deep.string().size() - 1, 'g');
  ASSERT_EQ(deep.string().size(), 3950u);
  fs::create_directories(deep);
  downloadFolder_ = deep.string();
  const std::string listedKey = "d/" + std::string(200, 'n');
  putAll({{"d/a", "a"}, {listedKey, "n"}, {"d/z", "z"}});
  emulator_->clearRequests();

  auto result = download("d/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("\n\u274c Failed to download " + listedKey + " after 1 attempts: " +
                         (deep / std::string(200, 'n')).string() +
                         ": the name is too long for this system\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(output_.find("(y/n)"), std::string::npos) << output_;
  EXPECT_TRUE(output_.ends_with(summary(2, 1))) << output_;
  EXPECT_EQ(readAll(deep / "a"), "a");
  EXPECT_EQ(readAll(deep / "z"), "z");
  for (const auto& r : emulator_->requests()) EXPECT_NE(r.key, listedKey) << r.method;
}

// What the user sees when the disk fills up during a file, and that the
// rerun they ask for completes once there is room again.
TEST_F(DownloadTaskTest, ADiskFaultFailsTheFileAndTheRerunCompletes) {
  putAll({{"d/a", std::string(4000, 'a')}, {"d/b", std::string(3000, 'b')}});
  test::FaultFileSystem disk(
      {{test::FaultOp::WriteAt, "b.temp", 1000, true, "No space left on device"}});
  connection_ = connect(options_.accessKeySecret, kBucket, disk);
  auto result = download("d/", "y\n", CancelContext::never(), [&](const std::string& text) {
    // The user frees some space before answering.
    if (text.ends_with(question())) disk.setFaults({});
  });
  connection_ = connect(options_.accessKeySecret, kBucket);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // A local fault is not cured by asking the service again: one attempt.
  EXPECT_NE(output_.find("\n\u274c Failed to download d/b after 1 attempts: write " +
                         fs::absolute(local("b")).string() +
                         ".temp: No space left on device\n" + question()),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find(summary(1, 1) + "\nRestarting download task...\n" +
                         sizingAndHeader(2, 1, 1, {"d/a"}, 4000, 3000)),
            std::string::npos)
      << output_;
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(readAll(local("b")), std::string(3000, 'b'));
}

// A file that fails for good leaves every other file to come: the run fetches
// all it can, then prints the failure lines and asks the question once. A
// refusal (403, 404) costs one request. After "y" the rerun lists again and
// has only the failed files left.
TEST_F(DownloadTaskTest, FailedFilesLeaveEveryOtherFileToCome) {
  struct Case {
    const char* name;
    size_t files;                            // f00, f01, ... in a folder of the case's own
    std::map<std::string, int> refused;      // name: status answered for good
    const char* answers;
    int asked;
  };
  const Case cases[] = {
      {"the first of many", 30, {{"f00", 403}}, "n\n", 1},
      {"one in the middle", 10, {{"f05", 403}}, "n\n", 1},
      {"the last", 10, {{"f09", 404}}, "n\n", 1},
      {"several", 10, {{"f01", 403}, {"f04", 404}, {"f08", 403}}, "n\n", 1},
      {"several, then a rerun", 10, {{"f01", 403}, {"f08", 403}}, "y\nn\n", 2},
      {"a row of refusals", 10,
       {{"f02", 403}, {"f03", 403}, {"f04", 404}, {"f05", 403}, {"f06", 403}}, "n\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = freshFolder(c.files);
    std::vector<std::string> wantLocal;
    for (size_t i = 0; i < c.files; ++i) {
      if (!c.refused.contains(fileName(i))) wantLocal.push_back(fileName(i));
    }
    for (const auto& [name, status] : c.refused) answerWith(prefix + name, status, 1000);

    auto result = download(prefix, c.answers);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "download task terminated by user");
    EXPECT_EQ(localFiles(), wantLocal);
    EXPECT_EQ(countOf(output_, question()), static_cast<size_t>(c.asked)) << output_;
    const int refused = static_cast<int>(c.refused.size());
    const int fetched = static_cast<int>(wantLocal.size());
    // The last run's question, then its summary; its failure lines come
    // right before, after every other file.
    EXPECT_TRUE(output_.ends_with(question() + summary(c.asked == 1 ? fetched : 0, refused)))
        << output_;
    const std::string lastRun = output_.substr(output_.rfind("Starting download task"));
    // Nothing but the failure lines between the last screen and the question.
    const std::string failures = lastRun.substr(lastRun.find("\n❌"));
    EXPECT_EQ(countOf(failures, "\n❌ Failed to download "), c.refused.size()) << failures;
    EXPECT_EQ(countOf(failures, "\n"), 2 * c.refused.size() + 3) << failures;
    for (const auto& [name, status] : c.refused) {
      const std::string key = prefix + name;
      SCOPED_TRACE(key);
      const std::string cause = connection_->stats->failed.at(key).message();
      EXPECT_NE(cause.find("status " + std::to_string(status)), std::string::npos) << cause;
      const std::string failure = "\n❌ Failed to download " + key + " after 1 attempts: " + cause;
      EXPECT_EQ(countOf(lastRun, failure), 1u) << lastRun;
      int requests = 0;
      for (const auto& r : emulator_->requests()) requests += r.key == key;
      EXPECT_EQ(requests, c.asked) << "one request per run";
    }
    if (c.asked == 2) {
      EXPECT_NE(output_.find(summary(fetched, refused) + "\nRestarting download task...\n"),
                std::string::npos)
          << output_;
      EXPECT_TRUE(lastRun.starts_with(fmt::format(
          "Starting download task (Total: {} files, Completed: {}, Pending: {})", c.files,
          fetched, refused)))
          << lastRun;
    }
    EXPECT_FALSE(checkpointFolderExists());
  }
}

// Files that fail in a row for a cause the next ones would meet too (here a
// service that stays busy through every attempt) stop the run: the files in
// flight end, no further file starts, and the question comes. Such failures
// between successes do not.
TEST_F(DownloadTaskTest, FilesFailingInARowForASharedCauseStopTheRun) {
  constexpr size_t kFiles = 12;
  struct Case {
    const char* name;
    std::vector<std::string> busy;  // answered 503 for good
    bool stops;
  };
  const Case cases[] = {
      {"every file", {}, true},
      {"between successes", {"f00", "f04", "f08"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = freshFolder(kFiles);
    for (size_t i = 0; i < kFiles; ++i) {
      if (c.busy.empty() || std::ranges::find(c.busy, fileName(i)) != c.busy.end()) {
        answerWith(prefix + fileName(i), 503, 1000000);
      }
    }

    auto result = download(prefix, "n\n");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(countOf(output_, question()), 1u) << output_;
    std::set<std::string> requested;
    for (const auto& r : emulator_->requests()) {
      if (!r.key.empty()) requested.insert(r.key);  // not the listing
    }
    const size_t failed = connection_->stats->failed.size();
    EXPECT_EQ(countOf(output_, "\n❌ Failed to download "), failed) << output_;
    for (const auto& [key, err] : connection_->stats->failed) {
      EXPECT_EQ(err.kind(), ErrorKind::Transient) << key;
      EXPECT_NE(output_.find("\n❌ Failed to download " + key + " after 5 attempts: "),
                std::string::npos)
          << key;
    }
    if (c.stops) {
      // Three in a row stop it; the two started meanwhile end too.
      EXPECT_GE(requested.size(), 3u);
      EXPECT_LE(requested.size(), 5u);
      EXPECT_EQ(failed, requested.size());
      EXPECT_TRUE(localFiles().empty());
    } else {
      EXPECT_EQ(requested.size(), kFiles);
      EXPECT_EQ(failed, c.busy.size());
      EXPECT_EQ(localFiles().size(), kFiles - c.busy.size());
    }
  }
}

// Objects listed in a class that must be restored: one line after the
// statistics counts the pending ones; each is requested once, since a
// restored one is readable though it keeps its class, and a frozen one fails
// at once with a line that says it must be restored. The files after it come.
TEST_F(DownloadTaskTest, ArchivedObjectsAreCountedTriedOnceAndNamed) {
  putAll({{"d/a", "frozen"}, {"d/b", "restored"}, {"d/c", "standard"}, {"d/d", "deep"},
          {"d/e", "present"}, {"d/f", "infrequent"}});
  struct Class {
    const char* key;
    const char* storageClass;
    bool restored;
  };
  for (const Class& c : {Class{"d/a", "Archive", false}, Class{"d/b", "ColdArchive", true},
                         Class{"d/d", "DeepColdArchive", false}, Class{"d/e", "Archive", false},
                         Class{"d/f", "IA", false}}) {
    emulator_->setStorageClass(kBucket, c.key, c.storageClass, c.restored);
  }
  // Present with the remote size: skipped, so not counted.
  fs::create_directories(downloadDir());
  writeFile(local("e"), "present");
  emulator_->clearRequests();

  auto result = download("d/", "n\n");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "download task terminated by user");
  EXPECT_TRUE(pauses_.empty());
  const std::string notice =
      "Archived: 3 of the files to download are in an archive storage class and cannot be "
      "downloaded until the data's provider restores them; each is tried once and named at the "
      "end while it is not restored\n";
  std::string sizing = sizingAndHeader(6, 1, 5, {"d/e"}, 7, 36);
  sizing.insert(sizing.find("Starting download task"), notice);
  EXPECT_TRUE(output_.starts_with(sizing)) << output_;
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"b", "c", "e", "f"}));
  EXPECT_EQ(readAll(local("b")), "restored");
  std::string failures;
  for (const char* key : {"d/a", "d/d"}) {
    SCOPED_TRACE(key);
    const Error& err = connection_->stats->failed.at(key);
    EXPECT_EQ(err.kind(), ErrorKind::Archived);
    EXPECT_NE(err.message().find("InvalidObjectState"), std::string::npos) << err.message();
    const std::string lines = "\n❌ Failed to download " + std::string(key) + " after 1 attempts: " +
                              err.message() + "\n" + key +
                              " is archived: the data's provider must restore it before it can "
                              "be downloaded\n";
    EXPECT_EQ(countOf(output_, lines), 1u) << output_;
    int requests = 0;
    for (const auto& r : emulator_->requests()) requests += r.key == key;
    EXPECT_EQ(requests, 1);
  }
  EXPECT_TRUE(output_.ends_with(question() + summary(3, 2))) << output_;
  EXPECT_FALSE(checkpointFolderExists());
}

// An interrupt after a file failed for good ends the run as any interrupt
// does: the failure is counted, but neither its line nor the question comes.
TEST_F(DownloadTaskTest, AnInterruptAfterAFailureAsksNothing) {
  putAll({{"d/a", "a"}, {"d/b", "b"}, {"d/c", "c"}, {"d/d", "d"}, {"d/e", "e"}});
  answerWith("d/a", 403, 1000);
  answerWith("d/b", 503, 1);
  CancelContext ctx;
  // "d/b" waits in its pause until "d/a" has failed, then interrupts.
  onRequestPause_ = [&] {
    for (int i = 0; i < 2000; ++i) {
      {
        std::scoped_lock lock(connection_->stats->mutex);
        if (connection_->stats->failed.contains("d/a")) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ctx.cancel();
  };

  auto result = download("d/", "y\n", ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error()));
  EXPECT_TRUE(connection_->stats->failed.contains("d/a"));
  EXPECT_TRUE(output_.ends_with(
      summary(static_cast<int>(successful().size()), 1) + "\nDownload interrupted, cleaning up...\n"))
      << output_;
  EXPECT_EQ(output_.find("Failed to download"), std::string::npos) << output_;
  EXPECT_EQ(output_.find(question()), std::string::npos) << output_;
  EXPECT_FALSE(checkpointFolderExists());
}

// An interrupt while three files are in flight ends each of them and then the
// task, the way an interrupt inside one file does; no further file starts.
TEST_F(DownloadTaskTest, AnInterruptWithSeveralFilesInFlight) {
  putAll({{"d/a", "a"}, {"d/b", "b"}, {"d/c", "c"}, {"d/d", "d"}});
  for (const char* key : {"d/a", "d/b", "d/c"}) {
    oss_emulator::Fault fault;
    fault.key = key;
    fault.errorStatus = 503;
    fault.errorCount = 1;
    emulator_->setFault(fault);
  }
  CancelContext ctx;
  std::mutex gateMu;
  std::condition_variable gateOpened;
  int pausing = 0;
  onRequestPause_ = [&] {
    std::unique_lock lock(gateMu);
    // The third file to pause interrupts, while the other two wait in theirs.
    if (++pausing == 3) ctx.cancel();
    gateOpened.notify_all();
    gateOpened.wait_for(lock, std::chrono::seconds(10), [&] { return pausing >= 3; });
  };
  emulator_->clearRequests();

  auto result = download("d/", "", ctx);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(isCancelled(result.error()));
  EXPECT_EQ(pausing, 3);
  EXPECT_TRUE(output_.ends_with(summary(0, 0) + "\nDownload interrupted, cleaning up...\n"))
      << output_;
  EXPECT_EQ(output_.find("Failed to download"), std::string::npos) << output_;
  for (const char* name : {"a", "b", "c", "d"}) EXPECT_FALSE(fs::exists(local(name))) << name;
  for (const auto& r : emulator_->requests()) EXPECT_NE(r.key, "d/d") << r.method;
  EXPECT_FALSE(checkpointFolderExists());
}

}  // namespace
}  // namespace varnok::storage
