// A downloaded file's old copy held open by another program at the final
// rename (a spreadsheet, a sync tool, a scanner): a transient failure, tried
// again after the task's pauses, never "access denied" for good.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "platform/filesystem_win32_internal.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

class HeldFileTest : public StorageTest {
 protected:
  void TearDown() override {
    platform::inUseWaitMs() = 30000;
    StorageTest::TearDown();
  }
};

TEST_F(HeldFileTest, AFileHeldOpenAtTheRenameIsATransientFailure) {
  put("d/report.xlsx", "the new version");
  fs::create_directories(downloadDir());
  writeFile(downloadDir() / "report.xlsx", "old");
  HANDLE held = CreateFileW((downloadDir() / "report.xlsx").wstring().c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  platform::inUseWaitMs() = 0;  // the wait inside each attempt is the rename's own test

  auto result = download("d/", "n\n");
  CloseHandle(held);
  ASSERT_FALSE(result.has_value());
  // Every attempt, each after its pause, and the words of the cause.
  EXPECT_EQ(pauses_, (std::vector<int64_t>{1, 2, 4, 8}));
  EXPECT_NE(output_.find("Failed to download d/report.xlsx after 5 attempts: "), std::string::npos)
      << output_;
  EXPECT_NE(output_.find("is in use by another program"), std::string::npos) << output_;
  EXPECT_EQ(readAll(downloadDir() / "report.xlsx"), "old");

  // Let go of, the next task puts the file in place.
  ASSERT_TRUE(download("d/").has_value()) << output_;
  EXPECT_EQ(readAll(downloadDir() / "report.xlsx"), "the new version");
}

}  // namespace
}  // namespace varnok::storage
