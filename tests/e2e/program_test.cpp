// The real program, driven through its standard input against the emulator.
// The same tests drive the Windows program through wine when
// VARNOK_E2E_PROGRAM names it (see scripts/test-windows.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/program_fixture.h"
#include "e2e/subprocess.h"
#include "oss/checkpoint.h"
#include "oss_emulator/emulator.h"

#include "test_support.h"

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using varnok::test::readAll;

using varnok::test::randomBytes;

using varnok::test::countOf;

class ProgramTest : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (HasFatalFailure()) return;
    objects_ = {
        {"data/reports/a.csv", "id,value\n1,2\n"},
        {"data/reports/sub/b.bin", randomBytes(200 * 1024, 1)},
        {"data/images/中文 文件.txt", "你好"},
        {"data/images/🚀 launch+plan.txt", "emoji"},
        {"data/readme.txt", "read me"},
        {"data/empty.txt", ""},
    };
    for (const auto& [key, content] : objects_) emulator_->putObject("deliveries", key, content);
    emulator_->putObject("deliveries", "data/marker/", "");
  }

  std::unique_ptr<Subprocess> start() {
    return std::make_unique<Subprocess>(
        command_, (base_ / "work").string(),
        std::map<std::string, std::string>{{"HOME", (base_ / "home").string()},
                                           {"VARNOK_OSS_ENDPOINT", "http://" + emulator_->endpoint()},
                                           {"LANG", "C.UTF-8"}});
  }

  // Runs the program on `input` (then end of input) and returns its exit status.
  int runWith(const std::string& input, std::string* transcript) {
    auto p = start();
    p->write(input);
    p->closeInput();
    int status = p->wait(seconds(60));
    *transcript = stripControlCodes(p->output());
    return status;
  }

  // `path` as the program names it: under wine, the Unix file system is
  // drive Z: and the separators are backslashes.
  std::string shown(const fs::path& path) const {
    if (!windows_) return path.string();
    std::string text = "Z:" + path.string();
    std::replace(text.begin(), text.end(), '/', '\\');
    return text;
  }

  // `text` as a JSON string holds it (the history file).
  static std::string inJson(const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    return out;
  }

  std::string object(const std::string& key) const {
    for (const auto& [k, v] : objects_)
      if (k == key) return v;
    return "<missing>";
  }

  std::vector<std::pair<std::string, std::string>> objects_;
};

TEST_F(ProgramTest, TransferCodeLoginDownloadsAFolderThenAFileAndExits) {
  // Language English, transfer code, folder 3 (data/reports/), default folder;
  // two unusable follow-up answers, then "2": another pick (entry 5 is the
  // file readme.txt), then "1".
  std::string t;
  int status = runWith("2\n\n" + transferCode() + "\n3\n\n4\nexit\n2\n5\n\n1\n", &t);
  EXPECT_EQ(status, 0) << t;

  fs::path downloads = base_ / "work" / "downloads";
  EXPECT_EQ(readAll(downloads / "a.csv"), object("data/reports/a.csv"));
  EXPECT_EQ(readAll(downloads / "sub" / "b.bin"), object("data/reports/sub/b.bin"));
  EXPECT_EQ(readAll(downloads / "readme.txt"), object("data/readme.txt"));
  EXPECT_FALSE(fs::exists(downloads / ".checkpoint"));

  EXPECT_NE(t.find("Please select language / 请选择语言:"), std::string::npos);
  EXPECT_NE(t.find("Varnok Virorivi v" VARNOK_VERSION), std::string::npos);
  EXPECT_NE(t.find("Logging in...\n"), std::string::npos);
  EXPECT_NE(t.find("[1] 📁 data/images/\n"), std::string::npos) << t;
  EXPECT_NE(t.find("[2] 📁 data/marker/\n"), std::string::npos);
  EXPECT_NE(t.find("[3] 📁 data/reports/\n"), std::string::npos);
  EXPECT_NE(t.find("[4] 📄 empty.txt (0.00 B)\n"), std::string::npos);
  EXPECT_NE(t.find("[5] 📄 readme.txt (7.00 B)\n"), std::string::npos);
  EXPECT_NE(t.find("Files downloaded to: " + shown(downloads) + "\n"), std::string::npos) << t;
  EXPECT_EQ(countOf(t, "Please select an option:"), 4u);
  EXPECT_EQ(countOf(t, "Invalid option. Please enter 1-3\n"), 2u);
  EXPECT_TRUE(t.ends_with("Enter your choice (1-3):")) << "nothing after the exit answer";

  std::string history = readAll(base_ / "home" / ".varnok_virorivi" / "download_history.json");
  EXPECT_NE(history.find("\"source_path\": \"data/reports/\""), std::string::npos) << history;
  EXPECT_NE(history.find("\"source_path\": \"data/readme.txt\""), std::string::npos);
  EXPECT_NE(history.find("\"local_path\": \"" + inJson(shown(downloads)) + "\""),
            std::string::npos)
      << history;
}

TEST_F(ProgramTest, ChineseDialogueDownloadsEverythingUnderThePath) {
  std::string t;
  int status = runWith("1\n\n" + transferCode() + "\n\n\n1\n", &t);
  EXPECT_EQ(status, 0) << t;
  fs::path downloads = base_ / "work" / "downloads";
  for (const auto& [key, content] : objects_) {
    SCOPED_TRACE(key);
    EXPECT_EQ(readAll(downloads / fs::path(key.substr(5))), content);
  }
  EXPECT_TRUE(fs::is_regular_file(downloads / "empty.txt"));
  EXPECT_NE(t.find("Varnok 传输工具 v" VARNOK_VERSION), std::string::npos) << t;
  EXPECT_NE(t.find("请选择登录方式："), std::string::npos);
  EXPECT_NE(t.find("您的账户中有以下文件夹和文件："), std::string::npos);
  EXPECT_NE(t.find("文件已下载到: " + shown(downloads)), std::string::npos) << t;
}

TEST_F(ProgramTest, TypedKeysWithWrongLengthsThenAWrongSecretLeadBackToTheLogin) {
  std::string wrongSecret(30, 'x');
  std::string t;
  int status = runWith("2\n2\nshort\n" + options_.accessKeyId + "\nbad\n" + wrongSecret +
                           "\noss://deliveries/data/\n\n",
                       &t);
  EXPECT_EQ(status, 1) << t;
  EXPECT_NE(t.find("Invalid AccessKeyID format. It should be 24 characters long."),
            std::string::npos);
  EXPECT_NE(t.find("Invalid AccessKeySecret format. It should be 30 characters long."),
            std::string::npos);
  EXPECT_NE(t.find("\nFailed to list directories: failed to access OSS path: "),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("SignatureDoesNotMatch"), std::string::npos);
  EXPECT_EQ(t.find(wrongSecret), std::string::npos) << "the secret must never be shown";
  // The banner comes again after the failure, then the input is exhausted.
  EXPECT_EQ(countOf(t, "Please select login method:"), 2u);
  EXPECT_NE(t.find("Error: end of input\n"), std::string::npos);
}

TEST_F(ProgramTest, SecondRunOffersTheRememberedFolderAndSkipsWhatIsPresent) {
  std::string t;
  ASSERT_EQ(runWith("2\n\n" + transferCode() + "\n3\nmine\n1\n", &t), 0) << t;
  ASSERT_EQ(runWith("2\n\n" + transferCode() + "\n3\n\n1\n", &t), 0) << t;
  fs::path mine = base_ / "work" / "mine";
  EXPECT_NE(t.find("Found download history:\nSource path: data/reports/\nLocal path: " +
                   shown(mine) + "\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Skipping downloaded file: data/reports/a.csv\n"), std::string::npos);
  EXPECT_NE(t.find("Skipping downloaded file: data/reports/sub/b.bin\n"), std::string::npos);
  EXPECT_NE(t.find("All files have been downloaded"), std::string::npos);
  EXPECT_FALSE(fs::exists(base_ / "work" / "downloads"));
}

TEST_F(ProgramTest, InterruptDuringADownloadKeepsTheRecordAndARerunResumes) {
  // Parts of 12 MiB (twice as many as the three in flight on loopback), the
  // last of 10 MiB, sent slowly enough that the interrupt lands after the
  // record was first written.
  std::string big = randomBytes(70 * 1024 * 1024, 7);
  emulator_->putObject("deliveries", "big/huge.bin", big);
  oss_emulator::Fault slow;
  slow.key = "big/huge.bin";
  slow.throttleBytesPerSecond = 8 * 1024 * 1024;
  emulator_->setFault(slow);

  auto p = start();
  p->write("2\n\n" + transferCode("oss://deliveries/big/") + "\n\n\n");
  ASSERT_TRUE(p->waitForOutput("Progress: [1/1]", seconds(60))) << p->output();
  // The screen moves from the first bytes on; the short part is written once
  // the checkpoint record beside the temporary file exists.
  fs::path downloads = base_ / "work" / "downloads";
  auto recordExists = [&] {
    std::error_code ec;
    for (fs::directory_iterator it(downloads, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.starts_with("huge.bin.temp") && name != "huge.bin.temp") return true;
    }
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!recordExists() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(recordExists()) << p->output();
  p->sendSignal(SIGINT);
  int status = p->wait(seconds(20));
  std::string t = stripControlCodes(p->output());
  // The task notices the interrupt inside the file, reports and returns the
  // cancellation, which the entry counts as a clean end.
  EXPECT_EQ(status, 0) << t;
  EXPECT_NE(t.find("\nReceived signal interrupt, starting graceful shutdown...\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Download interrupted, cleaning up..."), std::string::npos) << t;
  EXPECT_NE(t.find("Download failed: context canceled\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Error:"), std::string::npos) << t;
  EXPECT_FALSE(fs::exists(downloads / "huge.bin"));
  EXPECT_TRUE(fs::exists(downloads / "huge.bin.temp"));
  bool hasRecord = false;
  for (const auto& entry : fs::directory_iterator(downloads)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("huge.bin.temp") && name != "huge.bin.temp") hasRecord = true;
  }
  EXPECT_TRUE(hasRecord) << "the checkpoint record must outlive the interrupted task";
  auto record = oss::decodeCheckpoint(readAll(downloads / "huge.bin.temp.vvcp"));
  ASSERT_TRUE(record) << record.error().message();

  emulator_->clearFaults();
  emulator_->clearRequests();
  ASSERT_EQ(runWith("2\n\n" + transferCode("oss://deliveries/big/") + "\n\n\n1\n", &t), 0) << t;
  EXPECT_TRUE(readAll(downloads / "huge.bin") == big) << "resumed file differs";
  for (const auto& r : emulator_->requests()) {
    if (!r.range.starts_with("bytes=")) continue;
    const int64_t from = std::stoll(r.range.substr(6));
    EXPECT_FALSE(record->finishedParts.contains(from / record->partSize))
        << r.range << ": a finished part was fetched again";
  }
}

// A far server (every answer 40 ms late) keeps more than three parts in
// flight; killed (nothing saved on the way out) while they are, a rerun
// fetches exactly what the record left: each unfinished part from the end
// of its recorded prefix, no finished part again, and the file is whole.
TEST_F(ProgramTest, AKillWithManyPartsInFlightResumesExactlyWhereTheRecordEnds) {
  const std::string key = "far/wide.bin";
  const std::string content = randomBytes(64 * 1024 * 1024, 8);
  emulator_->putObject("deliveries", key, content);
  oss_emulator::Fault far;
  far.key = key;
  far.answerDelayMs = 40;
  far.throttleBytesPerSecond = 1024 * 1024;
  emulator_->setFault(far);
  const fs::path downloads = base_ / "work" / "downloads";
  const fs::path recordPath = downloads / "wide.bin.temp.vvcp";
  auto recorded = [&]() -> std::optional<oss::CheckpointRecord> {
    std::error_code ec;
    if (!fs::exists(recordPath, ec)) return std::nullopt;
    auto decoded = oss::decodeCheckpoint(readAll(recordPath));
    if (!decoded) return std::nullopt;
    return *decoded;
  };

  auto p = start();
  p->write("2\n\n" + transferCode("oss://deliveries/far/") + "\n\n\n");
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  for (;;) {
    auto record = recorded();
    if (record && record->partialParts.size() > 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "never more than three parts in flight\n" << p->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  p->kill();
  p->wait(seconds(20));
  auto record = recorded();
  ASSERT_TRUE(record);
  ASSERT_LT(record->finishedParts.size() * record->partSize, content.size());
  std::multiset<int64_t> want;
  for (int64_t start = 0, index = 0; start < static_cast<int64_t>(content.size());
       start += record->partSize, ++index) {
    if (record->finishedParts.contains(index)) continue;
    auto prefix = record->partialParts.find(index);
    want.insert(start + (prefix == record->partialParts.end() ? 0 : prefix->second.length));
  }

  emulator_->clearFaults();
  emulator_->clearRequests();
  std::string t;
  ASSERT_EQ(runWith("2\n\n" + transferCode("oss://deliveries/far/") + "\n\n\n1\n", &t), 0) << t;
  EXPECT_TRUE(readAll(downloads / "wide.bin") == content) << "resumed file differs";
  std::multiset<int64_t> asked;
  for (const auto& r : emulator_->requests()) {
    if (r.method != "GET" || r.key != key) continue;
    ASSERT_TRUE(r.range.starts_with("bytes=")) << r.range;
    asked.insert(std::stoll(r.range.substr(6)));
  }
  EXPECT_EQ(asked, want);
}

// An interrupt during the pause between two attempts ends like one inside a
// file: the pause waits on the cancellation, so the task returns well within
// the grace second, even from a pause of two seconds.
TEST_F(ProgramTest, InterruptDuringThePauseBetweenAttemptsEndsCleanly) {
  emulator_->putObject("deliveries", "pause/x.bin", "content");
  oss_emulator::Fault busy;
  busy.key = "pause/x.bin";
  busy.errorStatus = 503;
  busy.errorCount = 1000000;
  emulator_->setFault(busy);

  auto p = start();
  p->write("2\n\n" + transferCode("oss://deliveries/pause/") + "\n\n\n");
  ASSERT_TRUE(p->waitForOutput("Waiting 2s before next attempt...\n", seconds(60)))
      << p->output();
  p->sendSignal(SIGINT);
  int status = p->wait(seconds(20));
  std::string t = stripControlCodes(p->output());
  EXPECT_EQ(status, 0) << t;
  EXPECT_NE(t.find("Waiting 2s before next attempt...\n\nReceived signal interrupt, starting "
                   "graceful shutdown...\n\n📊 Download completed: 0 successful, 0 failed\n\n"
                   "Download interrupted, cleaning up...\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("Download failed: context canceled\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("Attempt 4 of 5"), std::string::npos) << t;
  fs::path downloads = base_ / "work" / "downloads";
  // The refused attempts wrote nothing to resume: no empty temporary file stays.
  EXPECT_FALSE(fs::exists(downloads / "x.bin.temp"));
  EXPECT_FALSE(fs::exists(downloads / "x.bin"));
  EXPECT_FALSE(fs::exists(downloads / ".checkpoint"));
}

// A delivery with an archived object in its middle, in Chinese: the notice
// after the statistics, every other file downloaded, one request for the
// archived one, its failure line saying it must be restored, and one
// question. Once restored (its class stays Archive) the next run fetches it.
TEST_F(ProgramTest, AnArchivedObjectIsNamedAndTheRestComes) {
  for (const char* name : {"a.csv", "b.csv", "c.csv", "d.csv"}) {
    emulator_->putObject("deliveries", std::string("arch/") + name, std::string("rows of ") + name);
  }
  emulator_->setStorageClass("deliveries", "arch/b.csv", "Archive");
  emulator_->clearRequests();
  const std::string code = transferCode("oss://deliveries/arch/");
  std::string t;
  // The input ends at the login that follows the failed download.
  runWith("1\n\n" + code + "\n\n\nn\n", &t);
  fs::path downloads = base_ / "work" / "downloads";
  for (const char* name : {"a.csv", "c.csv", "d.csv"}) {
    EXPECT_EQ(readAll(downloads / name), std::string("rows of ") + name);
  }
  EXPECT_FALSE(fs::exists(downloads / "b.csv"));
  EXPECT_NE(t.find("Space Statistics: Total Size 52.00 B (Downloaded: 0.00 B, Pending: 52.00 B)\n"
                   "已归档：待下载文件中有 1 个处于归档存储类型"),
            std::string::npos)
      << t;
  const size_t failure = t.find("❌ Failed to download arch/b.csv after 1 attempts: ");
  ASSERT_NE(failure, std::string::npos) << t;
  const std::string rest = t.substr(failure);
  EXPECT_NE(rest.find("InvalidObjectState"), std::string::npos) << rest;
  EXPECT_NE(rest.find("\narch/b.csv 已归档：需由数据提供方解冻（恢复）后才能下载\n"),
            std::string::npos)
      << rest;
  EXPECT_EQ(countOf(t, "restart the entire download task? (y/n): "), 1u) << t;
  EXPECT_NE(t.find("Download failed: download task terminated by user\n"), std::string::npos);
  int requests = 0;
  for (const auto& r : emulator_->requests()) requests += r.key == "arch/b.csv";
  EXPECT_EQ(requests, 1);

  emulator_->setStorageClass("deliveries", "arch/b.csv", "Archive", true);
  EXPECT_EQ(runWith("2\n\n" + code + "\n\n\n1\n", &t), 0) << t;
  EXPECT_EQ(readAll(downloads / "b.csv"), "rows of b.csv");
  EXPECT_NE(t.find("Archived: 1 of the files to download are in an archive storage class"),
            std::string::npos)
      << t;
  EXPECT_EQ(t.find("Failed to download"), std::string::npos) << t;
}

// Two runs on one download folder: the second meets the folder in use while
// the first holds it (here at its restart question, so the order is sure),
// and is asked for another folder. Both end with the object, whole.
TEST_F(ProgramTest, ASecondRunOnTheSameFolderIsAskedForAnother) {
  const std::string content = randomBytes(300 * 1024, 9);
  emulator_->putObject("deliveries", "twice/obj.bin", content);
  oss_emulator::Fault refused;
  refused.key = "twice/obj.bin";
  refused.errorStatus = 403;
  refused.errorCount = 1000000;
  emulator_->setFault(refused);
  const std::string answers = "2\n\n" + transferCode("oss://deliveries/twice/") + "\n\n\n";

  auto first = start();
  first->write(answers);
  ASSERT_TRUE(first->waitForOutput("(y/n): ", seconds(60))) << first->output();
  auto second = start();
  second->write(answers);
  fs::path downloads = base_ / "work" / "downloads";
  ASSERT_TRUE(second->waitForOutput("is in use by another run", seconds(60))) << second->output();
  emulator_->clearFaults();
  second->write("elsewhere\n");
  ASSERT_TRUE(second->waitForOutput("Enter your choice (1-3):", seconds(60))) << second->output();
  second->write("1\n");
  second->closeInput();
  EXPECT_EQ(second->wait(seconds(60)), 0) << second->output();
  first->write("y\n");
  ASSERT_TRUE(first->waitForOutput("Enter your choice (1-3):", seconds(60))) << first->output();
  first->write("1\n");
  first->closeInput();
  EXPECT_EQ(first->wait(seconds(60)), 0) << first->output();

  const std::string t = stripControlCodes(second->output());
  EXPECT_NE(t.find("The download directory " + shown(downloads) +
                   " is in use by another run of this program (process "),
            std::string::npos)
      << t;
  EXPECT_TRUE(readAll(downloads / "obj.bin") == content);
  EXPECT_TRUE(readAll(base_ / "work" / "elsewhere" / "obj.bin") == content);
  EXPECT_FALSE(fs::exists(downloads / ".checkpoint"));
  EXPECT_FALSE(fs::exists(base_ / "work" / "elsewhere" / ".checkpoint"));
}

// Two runs started at once with the same answers (a double-click too many):
// whichever meets the folder in use takes another; each folder ends with the
// object whole, never a file of zeros or of another run's partial bytes.
TEST_F(ProgramTest, TwoRunsStartedAtOnceOnOneFolderEndWithTheObject) {
  const std::string content = randomBytes(3 * 1024 * 1024, 10);
  emulator_->putObject("deliveries", "twice/obj.bin", content);
  oss_emulator::Fault slow;
  slow.key = "twice/obj.bin";
  slow.throttleBytesPerSecond = 2 * 1024 * 1024;
  emulator_->setFault(slow);
  const std::string answers = "2\n\n" + transferCode("oss://deliveries/twice/") + "\n\n\n";
  std::unique_ptr<Subprocess> runs[] = {start(), start()};
  for (auto& run : runs) run->write(answers);
  // Each run is answered where it stands: another folder when it meets the
  // folder in use, the exit at the follow-up menu.
  bool refused[2] = {false, false};
  bool answered[2] = {false, false};
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  while (!(answered[0] && answered[1]) && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 2; ++i) {
      const std::string out = runs[i]->output();
      if (!refused[i] && out.find("is in use by another run") != std::string::npos) {
        refused[i] = true;
        runs[i]->write("elsewhere\n");
      }
      if (!answered[i] && out.find("Enter your choice (1-3):") != std::string::npos) {
        answered[i] = true;
        runs[i]->write("1\n");
        runs[i]->closeInput();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (auto& run : runs) EXPECT_EQ(run->wait(seconds(60)), 0) << run->output();
  EXPECT_FALSE(refused[0] && refused[1]) << "only one run can meet the other";
  EXPECT_TRUE(readAll(base_ / "work" / "downloads" / "obj.bin") == content);
  if (refused[0] || refused[1]) {
    EXPECT_TRUE(readAll(base_ / "work" / "elsewhere" / "obj.bin") == content);
  }
  EXPECT_FALSE(fs::exists(base_ / "work" / "downloads" / ".checkpoint"));
}

TEST_F(ProgramTest, TerminationWhileTheLoginMenuWaitsEndsWithStatusOne) {
  if (windows_) {
    GTEST_SKIP() << "wine ends the process on SIGTERM and SIGHUP without calling its console "
                    "control handler; the Windows unit tests call the handler directly";
  }
  // SIGHUP: the terminal was closed.
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    auto p = start();
    p->write("2\n");
    ASSERT_TRUE(p->waitForOutput("Enter your choice (1-2) [1]:", seconds(30))) << p->output();
    p->sendSignal(signal);
    int status = p->wait(seconds(20));
    EXPECT_EQ(status, 1);
    EXPECT_NE(p->output().find("\nReceived signal terminated, starting graceful shutdown...\n"),
              std::string::npos)
        << p->output();
  }
}

TEST_F(ProgramTest, LanguageAnswers) {
  struct Case {
    std::string input;
    bool chinese;
  };
  const Case cases[] = {
      {"1\n", true},  {" 1 \n", true}, {"1\r\n", true}, {"\xe3\x80\x80" "1\n", true},
      {"\n", false},  {"2\n", false},  {"01\n", false},  {"1.\n", false},
      {"zh\n", false}, {"", false},
  };
  // Nothing comes before the question, which is in English whatever the answer.
  const std::string question =
      "Please select language / 请选择语言:\n1. Chinese (中文)\n2. English\n"
      "Enter your choice (1-2) [2]:\n";
  for (const Case& c : cases) {
    SCOPED_TRACE("answer \"" + c.input + "\"");
    std::string t;
    // The input ends after the answer: the banner and the login menu follow,
    // then the end of input ends the program.
    EXPECT_EQ(runWith(c.input, &t), 1) << t;
    EXPECT_TRUE(t.starts_with(question + "╔")) << t;
    EXPECT_NE(t.find(c.chinese ? "\nVarnok 传输工具 v" VARNOK_VERSION "\n"
                                   : "\nVarnok Virorivi v" VARNOK_VERSION "\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(c.chinese ? "请选择登录方式：" : "Please select login method:"),
              std::string::npos);
    EXPECT_TRUE(t.ends_with("\nError: end of input\n")) << t;
  }
}

// Arguments end the program before any question: the help text goes to
// standard output when asked for and to standard error after anything else.
TEST_F(ProgramTest, Arguments) {
  // The help names the dialogue's arguments, the pull with its options and
  // exit statuses, and the history as the user's system writes its path.
  const std::string help =
      runToEnd([&] {
        std::vector<std::string> command = command_;
        command.push_back("--help");
        return command;
      }(),
               (base_ / "work").string(), seconds(60))
          .out;
  for (const char* part :
       {"Usage: varnok-virorivi [--help | --version | --verify [FOLDER]]\n",
        "varnok-virorivi pull --code-file FILE --to FOLDER [--entry NAME]\n",
        "[--report FILE] [--language en|zh]\n", "VARNOK_TRANSFER_CODE", "VARNOK_ACCESS_KEY_ID",
        "--location oss://bucket/path, --region REGION", "Exit status of pull: 0 every listed",
        "1 some files failed, are\narchived or never started (each named); 2 wrong arguments",
        "5 a local fault (folder cannot be made, disk full); 130 interrupted.\n"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\n" << help;
  }
  EXPECT_TRUE(help.ends_with(
      "The download history lives in " +
      std::string(windows_ ? "%USERPROFILE%\\.varnok_virorivi\\download_history.json"
                           : "~/.varnok_virorivi/download_history.json") +
      ".\n"))
      << help;
  // Anything not understood is named on a line of its own before the help.
  auto unknown = [&](const std::string& shown) {
    return "Unknown argument: " + shown + "\n" + help;
  };
  struct Case {
    std::vector<std::string> args;
    int wantStatus;
    std::string wantOut;
    std::string wantErr;
  };
  const Case cases[] = {
      {{"--version"}, 0, "Varnok Virorivi " VARNOK_VERSION "\n", ""},
      {{"--help"}, 0, help, ""},
      {{"--verbose"}, 2, "", unknown("\"--verbose\"")},
      {{"-h"}, 2, "", unknown("\"-h\"")},
      {{""}, 2, "", unknown("\"\"")},
      {{"--version", "--help"}, 2, "", unknown("\"--help\"")},
      {{"--help", "extra"}, 2, "", unknown("\"extra\"")},
      {{"/?"}, 2, "", unknown("\"/?\"")},
      {{"bad\x1b[2Jname"}, 2, "", unknown("\"bad\\x1B[2Jname\"")},
  };
  for (const Case& c : cases) {
    std::vector<std::string> command = command_;
    command.insert(command.end(), c.args.begin(), c.args.end());
    std::string shownArgs;
    for (const std::string& a : c.args) shownArgs += " [" + a + "]";
    SCOPED_TRACE("arguments" + shownArgs);
    Finished f = runToEnd(command, (base_ / "work").string(), seconds(60));
    EXPECT_EQ(f.status, c.wantStatus);
    EXPECT_EQ(f.out, c.wantOut);
    EXPECT_EQ(f.err, c.wantErr);
  }
  EXPECT_TRUE(fs::is_empty(base_ / "work")) << "nothing is written";
}

TEST_F(ProgramTest, SecondInterruptInTheGraceSecondChangesNothing) {
  auto p = start();
  p->write("2\n");
  ASSERT_TRUE(p->waitForOutput("Enter your choice (1-2) [1]:", seconds(30))) << p->output();
  p->sendSignal(SIGINT);
  ASSERT_TRUE(p->waitForOutput("graceful shutdown...\n", seconds(30))) << p->output();
  p->sendSignal(SIGINT);
  int status = p->wait(seconds(20));
  // Still the timeout's status, not a death by the signal.
  EXPECT_EQ(status, 1);
  const std::string t = p->output();
  EXPECT_TRUE(t.ends_with("Enter your choice (1-2) [1]:\nReceived signal interrupt, starting "
                          "graceful shutdown...\n"))
      << t;
}

TEST_F(ProgramTest, EndOfInputNeverSpins) {
  struct Case {
    const char* name;
    std::string input;
    int status;
    std::string want;
  };
  const std::string code = transferCode();
  const Case cases[] = {
      {"at the language question", "", 1, "Error: end of input\n"},
      {"at the login menu", "2\n", 1, "Error: end of input\n"},
      {"at the key id", "2\n2\n", 1, "Error: end of input\n"},
      {"at the secret", "2\n2\n" + options_.accessKeyId + "\n", 1, "Error: end of input\n"},
      {"at the folder number: everything, then exit", "2\n\n" + code + "\n", 0,
       "Files downloaded to: "},
      {"at the follow-up menu", "2\n\n" + code + "\n3\n\n", 0, "Enter your choice (1-3):"},
      {"after a refused login", "2\n\nnot base64!\n", 1, "Error parsing transfer code: "},
      // Not the empty answer's "everything": nobody chose it.
      {"after an invalid folder number", "2\n\n" + code + "\nabc\n", 1,
       "Invalid option. Please enter 1-3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string t;
    EXPECT_EQ(runWith(c.input, &t), c.status) << t;
    EXPECT_NE(t.find(c.want), std::string::npos) << t;
  }
}

}  // namespace
}  // namespace varnok::e2e
