// The program and the ledger of its download folder: `--verify`, an object
// replaced on the service, and a kill in the middle of a download. The same
// tests drive the Windows program through wine (scripts/test-windows.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_fixture.h"
#include "e2e/subprocess.h"
#include "oss/crc64.h"
#include "oss_emulator/emulator.h"
#include "platform/file_streams.h"
#include "platform/filesystem.h"
#include "storage/ledger.h"

#include "test_support.h"

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using varnok::test::readAll;

class LedgerProgramTest : public ProgramFixture {
 protected:
  void put(const std::string& key, const std::string& content) {
    ASSERT_TRUE(emulator_->putObject("deliveries", key, content));
  }

  // The answers that download everything under data/ into `folder` and exit;
  // language 1 is Chinese, 2 English.
  std::string downloadAnswers(const std::string& folder = "", const std::string& language = "2") {
    return language + "\n\n" + transferCode() + "\n\n" + folder + "\n1\n";
  }

  std::unique_ptr<Subprocess> start(const std::vector<std::string>& args = {}) {
    std::vector<std::string> command = command_;
    command.insert(command.end(), args.begin(), args.end());
    return std::make_unique<Subprocess>(
        command, (base_ / "work").string(),
        std::map<std::string, std::string>{
            {test::kHomeVariable, (base_ / "home").string()},
            {"VARNOK_OSS_ENDPOINT", "http://" + emulator_->endpoint()},
            {"LANG", "C.UTF-8"}});
  }

  // Runs the program with `args`, `input` on its standard input; its exit status.
  int run(const std::vector<std::string>& args, const std::string& input = "") {
    auto p = start(args);
    p->write(input);
    p->closeInput();
    const int status = p->wait(seconds(120));
    output_ = stripControlCodes(p->output());
    return status;
  }

  fs::path downloads() const { return base_ / "work" / "downloads"; }

  std::string output_;
};

TEST_F(LedgerProgramTest, VerifyTellsAnIntactFolderFromADamagedOne) {
  put("data/a.csv", "id,value\n1,2\n");
  put("data/sub/b.bin", test::randomBytes(300 * 1024, 2));
  put("data/图片/中文 文件.txt", "你好");
  // A folder name outside ASCII reaches the program intact (on Windows, the
  // command line is not in the ANSI code page).
  const std::string folder = "下载";
  const fs::path dir = base_ / "work" / fs::path(u8"下载");
  ASSERT_EQ(run({}, downloadAnswers(folder)), 0) << output_;
  ASSERT_TRUE(fs::exists(dir / storage::ledgerFileName(0))) << output_;

  EXPECT_EQ(run({"--verify", folder}), 0) << output_;
  EXPECT_NE(output_.find("Verified 3 files (300.02 KB) against "), std::string::npos) << output_;
  EXPECT_TRUE(output_.ends_with(": all match\n")) << output_;

  {
    std::fstream file(dir / "sub" / "b.bin", std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(1000);
    char c = 0;
    file.get(c);
    file.seekp(1000);
    file.put(static_cast<char>(c ^ 1));
  }
  fs::resize_file(dir / "a.csv", 3);
  EXPECT_EQ(run({"--verify", folder}), 1) << output_;
  EXPECT_NE(output_.find("CRC-64 differs: "), std::string::npos) << output_;
  EXPECT_NE(output_.find("b.bin ("), std::string::npos) << output_;
  EXPECT_NE(output_.find("Size differs: "), std::string::npos) << output_;
  EXPECT_NE(output_.find("a.csv (3 bytes, the ledger has 13)\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find(": 0 missing, 1 of another size, 1 with another CRC-64, 0 unreadable\n"),
            std::string::npos)
      << output_;

  EXPECT_TRUE(output_.ends_with(
      "The next download of this folder fetches the 2 missing or damaged files again.\n"))
      << output_;

  fs::remove(dir / fs::path(u8"图片/中文 文件.txt"));
  EXPECT_EQ(run({"--verify", folder}), 1) << output_;
  EXPECT_NE(output_.find("Missing: "), std::string::npos) << output_;
  EXPECT_NE(output_.find("fetches the 3 missing or damaged files again.\n"), std::string::npos)
      << output_;

  // The next download repairs exactly those, and the folder checks clean.
  // The history offers the folder: "y" takes it.
  ASSERT_EQ(run({}, downloadAnswers("y")), 0) << output_;
  for (const char* key : {"data/a.csv", "data/sub/b.bin", "data/图片/中文 文件.txt"}) {
    EXPECT_NE(output_.find(std::string("Found damaged by --verify, fetching it again: ") + key +
                           "\n"),
              std::string::npos)
        << key << "\n" << output_;
  }
  EXPECT_NE(output_.find("Total 3 files (Completed: 0, Pending: 3)"), std::string::npos)
      << output_;
  EXPECT_EQ(run({"--verify", folder}), 0) << output_;
  EXPECT_TRUE(output_.ends_with(": all match\n")) << output_;

  // The default folder has none; nothing is asked, nothing sent.
  emulator_->clearRequests();
  EXPECT_EQ(run({"--verify"}), 2) << output_;
  EXPECT_EQ(output_,
            "No ledger in downloads: nothing to verify (only folders downloaded by this program "
            "have one)\n");
  EXPECT_TRUE(emulator_->requests().empty());
  fs::remove(dir / storage::ledgerFileName(0));
  EXPECT_EQ(run({"--verify", folder}), 2) << output_;
}

TEST_F(LedgerProgramTest, AnObjectReplacedWithOneOfTheSameSizeIsFetchedAgain) {
  put("data/a.csv", "id,value\n1,2\n");
  put("data/b.csv", "kept");
  ASSERT_EQ(run({}, downloadAnswers()), 0) << output_;
  put("data/a.csv", "id,value\n1,3\n");
  // The Chinese dialogue names it in Chinese.
  ASSERT_EQ(run({}, downloadAnswers("", "1")), 0) << output_;
  EXPECT_NE(output_.find("服务端上的文件在下载后已被替换，将重新下载：data/a.csv\n"),
            std::string::npos)
      << output_;
  EXPECT_NE(output_.find("Skipping downloaded file: data/b.csv\n"), std::string::npos);
  EXPECT_EQ(readAll(downloads() / "a.csv"), "id,value\n1,3\n");
  EXPECT_EQ(run({"--verify"}), 0) << output_;
}

// Killed (SIGKILL, nothing saved on the way out) while a slow file downloads
// and the others are in place: each of those keeps its entry, every entry
// names its file as it is, and the next run completes the ledger.
TEST_F(LedgerProgramTest, AKillDuringADownloadLosesNoEntry) {
  std::map<std::string, std::string> objects;
  for (int i = 0; i < 40; ++i) {
    objects["f" + std::to_string(100 + i) + ".txt"] = "content of file " + std::to_string(i);
  }
  const std::string slow = test::randomBytes(512 * 1024, 9);
  for (const auto& [name, content] : objects) put("data/" + name, content);
  put("data/zz/slow.bin", slow);
  oss_emulator::Fault throttle;
  throttle.key = "data/zz/slow.bin";
  throttle.throttleBytesPerSecond = 32 * 1024;
  emulator_->setFault(throttle);

  auto p = start();
  p->write(downloadAnswers());
  const fs::path ledgerPath = downloads() / storage::ledgerFileName(0);
  // The plain lines, one per file once it is in place (each follows the
  // placing line written before the rename).
  auto entries = [&]() -> std::vector<storage::LedgerEntry> {
    auto decoded = storage::decodeLedger(readAll(ledgerPath));
    std::vector<storage::LedgerEntry> placed;
    if (!decoded) return placed;
    for (const storage::LedgerEntry& entry : decoded->entries) {
      if (entry.kind == storage::LineKind::Placed) placed.push_back(entry);
    }
    return placed;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(90);
  while (entries().size() < objects.size() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(entries().size(), objects.size()) << stripControlCodes(p->output());
  ASSERT_FALSE(fs::exists(downloads() / "zz" / "slow.bin")) << "the kill must come mid-file";
  p->kill();
  p->wait(seconds(20));

  auto decoded = storage::readFolderLedger(platform::defaultFileSystem(), test::utf8(downloads()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  ASSERT_EQ(decoded->entries.size(), objects.size());
  for (const storage::LedgerEntry& entry : decoded->entries) {
    SCOPED_TRACE(entry.path);
    ASSERT_TRUE(objects.contains(entry.path));
    const std::string& content = objects[entry.path];
    EXPECT_EQ(readAll(downloads() / entry.path), content);
    EXPECT_EQ(entry.size, static_cast<int64_t>(content.size()));
    EXPECT_EQ(entry.crc64, oss::crc64(0, content));
    const std::u8string name(entry.path.begin(), entry.path.end());
    auto stamp = platform::defaultFileSystem().fileStamp(test::utf8(downloads() / fs::path(name)));
    ASSERT_TRUE(stamp.has_value()) << stamp.error().message();
    const int64_t modified = stamp->modified;
    // Windows tells file times in units of 100 ns.
    EXPECT_EQ(entry.modified, windows_ ? modified - modified % 100 : modified);
  }

  emulator_->clearFaults();
  ASSERT_EQ(run({}, downloadAnswers()), 0) << output_;
  EXPECT_EQ(readAll(downloads() / "zz" / "slow.bin"), slow);
  EXPECT_EQ(run({"--verify"}), 0) << output_;
  EXPECT_NE(output_.find("Verified 41 files"), std::string::npos) << output_;
}

}  // namespace
}  // namespace varnok::e2e
