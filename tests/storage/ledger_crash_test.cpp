// A crash of the machine during a download. The ledger's lines are never
// flushed; a file fetched in parts is flushed before it is put in place, a
// file of one request is not (fetching it again costs less than a flush per
// file), so a crash may leave it short. Whatever of the ledger reached the
// disk, it reads back, and no file it names has the size it gives with other
// bytes: the size rule of the next run would keep such a file for good.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oss/crc64.h"
#include "platform/fault_file_system.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

class LedgerCrashTest : public StorageTest {
 protected:
  // Every entry of the folder's ledger names a file that has its size and
  // CRC-64, or that a crash cut short (the next run's size rule fetches it
  // again); a file fetched in parts (`flushedBeforePlacing`) is always whole.
  void expectNamesOnlyFilesInPlace(const std::string& flushedBeforePlacing) {
    auto read = readFolderLedger(platform::defaultFileSystem(), downloadFolder_);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    for (const LedgerEntry& entry : read->entries) {
      SCOPED_TRACE(entry.path);
      const std::optional<std::string> held = test::readFile(local(entry.path));
      ASSERT_TRUE(held.has_value()) << "named, but not in place";
      if (entry.path != flushedBeforePlacing && static_cast<int64_t>(held->size()) < entry.size) {
        continue;
      }
      EXPECT_EQ(static_cast<int64_t>(held->size()), entry.size);
      EXPECT_EQ(oss::crc64(0, *held), entry.crc64);
    }
  }
};

TEST_F(LedgerCrashTest, TheLedgerReadBackAfterACrashNamesOnlyFilesInPlace) {
  const std::vector<std::pair<std::string, std::string>> objects = {
      {"a.txt", "alpha"},
      {"big.bin", randomBytes(31 * 1024 * 1024 + 3, 41)},  // in parts
      {"c.csv", "id\n1\n"},
  };
  struct Case {
    const char* name;
    // The system wrote the ledger's appends back before the crash; every
    // other file lost what it got since its last flush.
    bool ledgerReachedDisk;
    // The append that fails half written (the ones before it land whole):
    // the line after the first placing line, say.
    std::optional<int64_t> tornAppend;
  };
  const Case cases[] = {
      {"nothing unflushed reached the disk", false, std::nullopt},
      {"the ledger's lines reached the disk", true, std::nullopt},
      {"a line torn after the first placing line", true, 1},
  };
  const std::string ledgerName = ledgerFileName(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloadDir());
    for (const auto& [name, content] : objects) put("d/" + name, content);
    std::vector<test::FileFault> faults;
    if (c.tornAppend) {
      test::FileFault torn{test::FaultOp::Append, ledgerName, *c.tornAppend, true};
      faults.push_back(torn);
    }
    {
      test::FaultFileSystem disk(faults);
      connection_ = connect(options_.accessKeySecret, kBucket, disk);
      ASSERT_TRUE(download("d/").has_value()) << output_;
      connection_ = connect(options_.accessKeySecret, kBucket);
      disk.crash([&](const std::string& path) {
        return c.ledgerReachedDisk && path.ends_with(ledgerName);
      });
    }
    expectNamesOnlyFilesInPlace("big.bin");
    // The next run finds the folder as the crash left it, and completes it.
    ASSERT_TRUE(download("d/").has_value()) << output_;
    for (const auto& [name, content] : objects) {
      EXPECT_EQ(test::readFile(local(name)), content) << name;
    }
    expectNamesOnlyFilesInPlace("big.bin");
  }
}

}  // namespace
}  // namespace varnok::storage
