// The download task with the folder's ledger: an object replaced by one of
// the same size is fetched again, the user's own files are kept, and the
// ledger holds what the file downloader put in place.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "i18n/translations.h"
#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"
#include "storage/storage_fixture.h"
#include "storage/verify.h"

namespace varnok::storage {
namespace {

class LedgerDownloadTest : public StorageTest {
 protected:
  void TearDown() override {
    i18n::SetLanguage("en");
    StorageTest::TearDown();
  }

  // The sizing part of the output, up to the statistics.
  std::string sizing() const { return output_.substr(0, output_.find("\nFile Statistics")); }

  Result<FolderLedger> ledger() const {
    return readFolderLedger(platform::defaultFileSystem(), downloadFolder_);
  }
};

TEST_F(LedgerDownloadTest, AnObjectReplacedWithOneOfTheSameSizeIsFetchedAgain) {
  put("d/a.csv", "id,value\n1,2\n");
  put("d/b.csv", "unchanged");
  ASSERT_TRUE(download("d/").has_value()) << output_;

  struct Case {
    const char* language;
    std::string content;
    std::string line;
  };
  const Case cases[] = {
      {"en", "id,value\n1,3\n",
       "Replaced on the service since it was downloaded, fetching it again: d/a.csv\n"},
      {"zh", "id,value\n1,4\n", "服务端上的文件在下载后已被替换，将重新下载：d/a.csv\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    i18n::SetLanguage(c.language);
    put("d/a.csv", c.content);  // a corrected object of the same size
    ASSERT_TRUE(download("d/").has_value()) << output_;
    EXPECT_EQ(sizing(), "Calculating file sizes...\n" + c.line +
                            "Skipping downloaded file: d/b.csv\n")
        << output_;
    EXPECT_NE(output_.find("File Statistics: Total 2 files (Completed: 1, Pending: 1)"),
              std::string::npos);
    EXPECT_EQ(readAll(local("a.csv")), c.content);
  }
  // Now the copy is the object's: skipped again.
  ASSERT_TRUE(download("d/").has_value());
  EXPECT_EQ(sizing(),
            "Calculating file sizes...\nSkipping downloaded file: d/a.csv\n"
            "Skipping downloaded file: d/b.csv\n");
  auto read = ledger();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->entries.size(), 2u);
  EXPECT_EQ(read->entries[1].path, "a.csv");
  EXPECT_EQ(read->entries[1].crc64, oss::crc64(0, "id,value\n1,4\n"));
}

// Every other case keeps the size rule: the user changed the file, the
// folder has no ledger, or its ledger is damaged.
TEST_F(LedgerDownloadTest, OtherwiseAFileOfTheRightSizeIsKept) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string warning;
  };
  const fs::path ledgerPath = downloadDir() / ledgerFileName(0);
  const Case cases[] = {
      {"edited by the user",
       [&] {
         const auto before = fs::last_write_time(local("a.csv"));
         writeFile(local("a.csv"), "id,value\n7,7\n");
         // File times may be coarser than a test is quick.
         fs::last_write_time(local("a.csv"), before + std::chrono::seconds(3));
       },
       ""},
      {"no ledger", [&] { fs::remove(ledgerPath); }, ""},
      {"damaged ledger",
       [&] { writeFile(ledgerPath, readAll(ledgerPath) + "not json\n" + readAll(ledgerPath)); },
       "Warning: the download ledger is not used (" + test::utf8(ledgerPath) +
           ": line 4: not JSON). Files are checked by their size only, and this download is "
           "not recorded\n"},
  };
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    put("d/a.csv", "id,value\n1,0\n");
    ASSERT_TRUE(download("d/").has_value()) << output_;
    c.change();
    const std::string local_ = readAll(local("a.csv"));
    const std::string ledgerText = fs::exists(ledgerPath) ? readAll(ledgerPath) : "";
    put("d/a.csv", "id,value\n1," + std::to_string(++version) + "\n");
    ASSERT_TRUE(download("d/").has_value()) << output_;
    EXPECT_EQ(sizing(),
              c.warning + "Calculating file sizes...\nSkipping downloaded file: d/a.csv\n")
        << output_;
    EXPECT_EQ(readAll(local("a.csv")), local_);
    EXPECT_EQ(fs::exists(ledgerPath) ? readAll(ledgerPath) : "", ledgerText);
  }
}

// Both ways of the file downloader hand back what the ledger records: one
// request, and parts fetched side by side.
TEST_F(LedgerDownloadTest, RecordsTheVersionAndChecksumOfWhatWasPutInPlace) {
  const std::string big = randomBytes(31 * 1024 * 1024, 11);
  put("d/big.bin", big);
  put("d/small.txt", "small");
  ASSERT_TRUE(download("d/").has_value()) << output_;
  auto read = ledger();
  ASSERT_TRUE(read.has_value()) << read.error().message();
  ASSERT_EQ(read->entries.size(), 2u);
  const oss::Client* client = connection_->client.get();
  for (const LedgerEntry& entry : read->entries) {
    SCOPED_TRACE(entry.path);
    const std::string content = entry.path == "big.bin" ? big : "small";
    EXPECT_EQ(entry.key, "d/" + entry.path);
    EXPECT_EQ(entry.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(entry.crc64, oss::crc64(0, content));
    auto meta = client->headObject(kBucket, entry.key, CancelContext::never());
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(entry.etag, meta->etag);
    auto stamp = platform::defaultFileSystem().fileStamp(local(entry.path).string());
    EXPECT_EQ(entry.modified, stamp.value().modified);
  }
  EXPECT_TRUE(platform::isHidden(test::utf8(downloadDir() / ledgerFileName(0))));
}

TEST_F(LedgerDownloadTest, AFailedLedgerWriteWarnsOnceAndTheDownloadGoesOn) {
  test::FaultFileSystem faulty({test::FileFault{test::FaultOp::WriteFileAtomic, ".jsonl"}});
  connection_ = connect(options_.accessKeySecret, kBucket, faulty);
  put("d/a.txt", "a");
  put("d/b.txt", "b");
  put("d/c.txt", "c");
  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(countOf(output_, "Warning: the download ledger could not be written ("), 1u)
      << output_;
  EXPECT_NE(output_.find("No space left on device). Files downloaded from now on are not "
                         "recorded\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(localFiles(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
  EXPECT_FALSE(fs::exists(downloadDir() / ledgerFileName(0)));
}

// The ledger names a version before its rename; a rename that fails must
// leave nothing that names the version as in place: the rerun fetches the
// object again.
TEST_F(LedgerDownloadTest, AFailedRenameLeavesTheObjectToFetchAgain) {
  struct Case {
    const char* name;
    bool downloadedBefore;  // an older copy of the same size stands there
  };
  const Case cases[] = {{"first download", false}, {"replaced by one of the same size", true}};
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    connection_ = connect(options_.accessKeySecret, kBucket);
    put("d/a.csv", "id,value\n1," + std::to_string(++version) + "\n");
    if (c.downloadedBefore) {
      ASSERT_TRUE(download("d/").has_value()) << output_;
    }
    const std::string wanted = "id,value\n1," + std::to_string(++version) + "\n";
    put("d/a.csv", wanted);
    {
      test::FaultFileSystem faulty({test::FileFault{test::FaultOp::Rename, "a.csv"}});
      connection_ = connect(options_.accessKeySecret, kBucket, faulty);
      ASSERT_FALSE(download("d/", "n\n").has_value()) << output_;
      connection_ = connect(options_.accessKeySecret, kBucket);
    }
    auto read = ledger();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    for (const LedgerEntry& entry : read->entries) {
      EXPECT_NE(entry.crc64, oss::crc64(0, wanted)) << "names the version that is not in place";
    }
    ASSERT_TRUE(download("d/").has_value()) << output_;
    EXPECT_NE(output_.find("File Statistics: Total 1 files (Completed: 0, Pending: 1)"),
              std::string::npos)
        << output_;
    EXPECT_EQ(readAll(local("a.csv")), wanted);
    read = ledger();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].crc64, oss::crc64(0, wanted));
  }
}

// A kill between the rename and the plain line after it leaves the placing
// line last: it vouches for the file while the file is what it names.
TEST_F(LedgerDownloadTest, APlacingLineWithoutItsPlainLineVouchesForAnUntouchedFile) {
  struct Case {
    const char* name;
    bool replaced;  // the object is replaced by one of the same size since
    bool touched;   // the file's time changed since (it is not the one named)
    std::string sizing;
  };
  const Case cases[] = {
      {"the same object", false, false,
       "Calculating file sizes...\nSkipping downloaded file: d/a.csv\n"},
      {"replaced since", true, false,
       "Calculating file sizes...\nReplaced on the service since it was downloaded, fetching "
       "it again: d/a.csv\n"},
      // What the file holds is unknown: fetched again.
      {"another file in its place", false, true, "Calculating file sizes...\n"},
  };
  const fs::path ledgerPath = downloadDir() / ledgerFileName(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    put("d/a.csv", "id,value\n1,0\n");
    ASSERT_TRUE(download("d/").has_value()) << output_;
    // Header, placing line, plain line: the plain line is lost.
    std::string text = readAll(ledgerPath);
    ASSERT_EQ(countOf(text, "\n"), 3u) << text;
    ASSERT_NE(text.find("\"state\":\"placing\""), std::string::npos) << text;
    text.erase(text.rfind('\n', text.size() - 2) + 1);
    writeFile(ledgerPath, text);
    auto read = ledger();
    ASSERT_TRUE(read.has_value()) << read.error().message();
    ASSERT_EQ(read->entries.size(), 1u);
    EXPECT_EQ(read->entries[0].kind, LineKind::Placed);
    if (c.replaced) put("d/a.csv", "id,value\n1,5\n");
    if (c.touched) {
      fs::last_write_time(local("a.csv"),
                          fs::last_write_time(local("a.csv")) - std::chrono::hours(1));
    }
    ASSERT_TRUE(download("d/").has_value()) << output_;
    EXPECT_EQ(sizing(), c.sizing) << output_;
    EXPECT_EQ(readAll(local("a.csv")), c.replaced ? "id,value\n1,5\n" : "id,value\n1,0\n");
  }
}

// --verify marks what it found missing or damaged; the next download fetches
// exactly those again, one line each, and then the folder checks clean.
TEST_F(LedgerDownloadTest, AVerifiedFolderIsRepairedByTheNextDownload) {
  struct NoScreen final : VerifyObserver {
    void started(const VerifyTotals&) override {}
    void progress(size_t, int64_t) override {}
    void mismatch(const FileCheck&) override {}
  };
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a.csv", "id,value\n1,2\n"}, {"b.csv", "bee"}, {"c.csv", "sea water"}, {"d.csv", "dee"}};
  for (const auto& [name, content] : objects) put("d/" + name, content);
  ASSERT_TRUE(download("d/").has_value()) << output_;
  writeFile(local("a.csv"), "id,value\n1,3\n");  // damaged, of the same size
  fs::remove(local("b.csv"));
  fs::resize_file(local("c.csv"), 3);
  NoScreen screen;
  auto totals = verifyFolder(platform::defaultFileSystem(), downloadFolder_, screen);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(totals->toRepair(), 3u);
  EXPECT_FALSE(totals->notNoted.has_value()) << totals->notNoted->message();

  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(sizing(),
            "Calculating file sizes...\n"
            "Found damaged by --verify, fetching it again: d/a.csv\n"
            "Found damaged by --verify, fetching it again: d/b.csv\n"
            "Found damaged by --verify, fetching it again: d/c.csv\n"
            "Skipping downloaded file: d/d.csv\n")
      << output_;
  for (const auto& [name, content] : objects) EXPECT_EQ(readAll(local(name)), content) << name;
  totals = verifyFolder(platform::defaultFileSystem(), downloadFolder_, screen);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_TRUE(totals->allMatch());
  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(countOf(output_, "Skipping downloaded file: "), 4u) << output_;
}

}  // namespace
}  // namespace varnok::storage
