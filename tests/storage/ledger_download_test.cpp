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

}  // namespace
}  // namespace varnok::storage
