// `varnok-virorivi pull`: the program run as a scheduler runs it, against the
// emulator, its output going to a pipe. The same tests drive the Windows
// program through wine (scripts/test-windows.sh).
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/program_fixture.h"
#include "e2e/subprocess.h"
#include "oss_emulator/emulator.h"

#include "test_support.h"

namespace varnok::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using varnok::test::readAll;
using varnok::test::writeFile;

class PullProgramTest : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    if (HasFatalFailure()) return;
    writeFile(codeFile(), transferCode());
  }

  void put(const std::string& key, const std::string& content) {
    ASSERT_TRUE(emulator_->putObject("deliveries", key, content));
  }

  fs::path codeFile() const { return base_ / "code.txt"; }
  fs::path folder() const { return base_ / "work" / "dl"; }
  fs::path reportFile() const { return base_ / "report.json"; }

  // The usual pull: the code file, everything under data/ into dl, the report.
  static std::vector<std::string> pullArgs(std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"pull", "--code-file", "../code.txt", "--to", "dl",
                                     "--report", "../report.json"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  std::unique_ptr<Subprocess> start(const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> command = command_;
    command.insert(command.end(), args.begin(), args.end());
    std::map<std::string, std::string> all = {
        {test::kHomeVariable, (base_ / "home").string()},
        {"VARNOK_OSS_ENDPOINT", "http://" + emulator_->endpoint()},
        {"LANG", "C.UTF-8"}};
    for (const auto& [k, v] : env) all[k] = v;
    return std::make_unique<Subprocess>(command, (base_ / "work").string(), all);
  }

  // Runs a pull to its end with `input` on its standard input; its status.
  int run(const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {}, const std::string& input = "") {
    auto p = start(args, env);
    p->write(input);
    p->closeInput();
    const int status = p->wait(seconds(120));
    output_ = p->output();
    return status;
  }

  // Runs a pull with its standard output and error redirected to `log`, a
  // file, as a scheduler's task line does; its status. (The tests run on
  // Linux, also when the program is the .exe under wine.)
  int runIntoFile(const std::vector<std::string>& args, const fs::path& log) {
    std::vector<std::string> shell = {"/bin/sh", "-c", "log=$1; shift; exec \"$@\" >\"$log\" 2>&1",
                                      "sh", log.string()};
    shell.insert(shell.end(), command_.begin(), command_.end());
    shell.insert(shell.end(), args.begin(), args.end());
    Subprocess p(shell, (base_ / "work").string(),
                 {{test::kHomeVariable, (base_ / "home").string()},
                  {"VARNOK_OSS_ENDPOINT", "http://" + emulator_->endpoint()},
                  {"LANG", "C.UTF-8"}});
    p.closeInput();
    const int status = p.wait(seconds(120));
    output_ = readAll(log);
    return status;
  }

  nlohmann::json report() const {
    auto doc = nlohmann::json::parse(readAll(reportFile()), nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << readAll(reportFile());
    return doc;
  }

  // Object reads (HEAD or GET of a key) the emulator answered.
  size_t objectRequests() const {
    size_t n = 0;
    for (const auto& r : emulator_->requests()) n += r.key.empty() ? 0 : 1;
    return n;
  }

  // Every line a log holds begins with a local time stamp, and nothing in it
  // moves a cursor or clears a screen.
  static void expectLogLines(const std::string& out) {
    EXPECT_EQ(out.find('\033'), std::string::npos) << out;
    EXPECT_EQ(out.find('\r'), std::string::npos) << out;
    ASSERT_TRUE(out.ends_with("\n")) << out;
    static const std::regex stamped(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) \S.*)");
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = out.substr(start, end - start);
      EXPECT_TRUE(std::regex_match(line, stamped)) << "line: " << line;
    }
  }

  // No output and no file below the test's folders holds the secret or the
  // code that carries it, apart from the code file itself.
  void expectSecretNowhere() {
    for (const std::string& secret : {options_.accessKeySecret, transferCode()}) {
      EXPECT_EQ(output_.find(secret), std::string::npos) << output_;
      for (const auto& entry : fs::recursive_directory_iterator(base_)) {
        if (!entry.is_regular_file() || entry.path() == codeFile()) continue;
        if (entry.path().string().starts_with((base_ / "root").string())) continue;
        EXPECT_EQ(readAll(entry.path()).find(secret), std::string::npos) << entry.path();
      }
    }
  }

  std::string output_;
};

// A scheduled pull, day after day: everything at first, nothing the next
// time, then what the service added or replaced since.
TEST_F(PullProgramTest, RepeatedPullsFetchWhatIsNewAndNothingElse) {
  put("data/a.csv", "id,value\n1,2\n");
  put("data/sub/b.bin", test::randomBytes(200 * 1024, 3));
  put("data/中文 文件.txt", "你好");

  ASSERT_EQ(runIntoFile(pullArgs(), base_ / "pull.log"), 0) << output_;
  expectLogLines(output_);
  EXPECT_EQ(readAll(folder() / "a.csv"), "id,value\n1,2\n");
  EXPECT_EQ(readAll(folder() / "sub" / "b.bin"), test::randomBytes(200 * 1024, 3));
  EXPECT_EQ(readAll(folder() / fs::path(u8"中文 文件.txt")), "你好");
  EXPECT_FALSE(fs::exists(folder() / ".checkpoint"));
  EXPECT_NE(output_.find(" Pass 1: 3 files listed, 3 to fetch (200.02 KB), 0 already in place"),
            std::string::npos)
      << output_;
  nlohmann::json first = report();
  EXPECT_EQ(first["version"], VARNOK_VERSION);
  EXPECT_EQ(first["location"], "oss://deliveries/data/");
  EXPECT_TRUE(first["entry"].is_null());
  EXPECT_TRUE(first["folder"].get<std::string>().ends_with("dl")) << first.dump();
  EXPECT_EQ(first["fetched"]["files"], 3);
  EXPECT_EQ(first["fetched"]["bytes"], 13 + 200 * 1024 + 6);
  EXPECT_EQ(first["skipped"]["files"], 0);
  EXPECT_EQ(first["failed"]["list"].size(), 0u);
  EXPECT_EQ(first["exit_status"], 0);
  EXPECT_FALSE(first["started"].get<std::string>().empty());
  // The history offers the folder to a later dialogue.
  const std::string history =
      readAll(base_ / "home" / ".varnok_virorivi" / "download_history.json");
  EXPECT_NE(history.find("\"source_path\": \"data/\""), std::string::npos) << history;

  // A report save that a killed run left behind, hours old.
  const fs::path leftBehind = base_ / "report.json.tmp-4000000-1-1";
  writeFile(leftBehind, "{");
  fs::last_write_time(leftBehind, fs::file_time_type::clock::now() - std::chrono::hours(2));
  emulator_->clearRequests();
  ASSERT_EQ(run(pullArgs()), 0) << output_;
  EXPECT_EQ(objectRequests(), 0u) << "nothing new: nothing is fetched";
  EXPECT_FALSE(fs::exists(leftBehind)) << "the report's next save removes it";
  EXPECT_EQ(report()["fetched"]["files"], 0);
  EXPECT_EQ(report()["skipped"]["files"], 3);
  EXPECT_EQ(report()["skipped"]["bytes"], 13 + 200 * 1024 + 6);

  // One added, one replaced by an object of the same size; the lines the
  // dialogue translates come in the language asked for.
  put("data/new.txt", "fresh");
  put("data/a.csv", "id,value\n1,3\n");
  ASSERT_EQ(run(pullArgs({"--language", "zh"})), 0) << output_;
  expectLogLines(output_);
  EXPECT_NE(output_.find("服务端上的文件在下载后已被替换，将重新下载：data/a.csv\n"),
            std::string::npos)
      << output_;
  EXPECT_EQ(readAll(folder() / "a.csv"), "id,value\n1,3\n");
  EXPECT_EQ(readAll(folder() / "new.txt"), "fresh");
  nlohmann::json third = report();
  EXPECT_EQ(third["fetched"]["files"], 2);
  EXPECT_EQ(third["stale"]["files"], 1);
  EXPECT_EQ(third["skipped"]["files"], 2);
  EXPECT_EQ(run({"--verify", "dl"}), 0) << output_;
  expectSecretNowhere();
}

// One object the service always refuses, listed before all the others:
// every other file arrives, the refused one is tried in two more passes and
// named in the output and the report.
TEST_F(PullProgramTest, AFileThatAlwaysFailsLeavesTheOthersInPlace) {
  constexpr int kOthers = 12;
  for (int i = 0; i < kOthers; ++i) {
    put("data/f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  }
  put("data/a-refused.bin", "never");
  oss_emulator::Fault refused;
  refused.key = "data/a-refused.bin";
  refused.errorStatus = 403;
  refused.errorCount = 1000000;
  emulator_->setFault(refused);

  ASSERT_EQ(run(pullArgs()), 1) << output_;
  expectLogLines(output_);
  for (int i = 0; i < kOthers; ++i) {
    EXPECT_EQ(readAll(folder() / ("f" + std::to_string(i) + ".txt")), "file " + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(folder() / "a-refused.bin"));
  EXPECT_NE(output_.find(" Failed: data/a-refused.bin after "), std::string::npos) << output_;
  EXPECT_NE(output_.find(" Pass 1 ended: 12 fetched, 1 failed\n"), std::string::npos) << output_;
  EXPECT_NE(output_.find(" Pass 3: "), std::string::npos) << output_;
  EXPECT_EQ(output_.find(" Pass 4: "), std::string::npos) << output_;
  EXPECT_NE(output_.find(" Not downloaded: data/a-refused.bin: "), std::string::npos) << output_;
  nlohmann::json doc = report();
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_EQ(doc["passes"], 3);
  EXPECT_EQ(doc["fetched"]["files"], kOthers);
  EXPECT_EQ(doc["failed"]["files"], 1);
  ASSERT_EQ(doc["failed"]["list"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["failed"]["list"][0]["key"], "data/a-refused.bin");
  EXPECT_EQ(doc["failed"]["list"][0]["kind"], "permanent");
  EXPECT_NE(doc["failed"]["list"][0]["error"].get<std::string>().find("AccessDenied"),
            std::string::npos)
      << doc.dump();
  EXPECT_EQ(doc["failed"]["bytes"], 5);
}

// An object in an archive class: the pass says so from its start, the one
// request it gets is refused, and the pull names it as archived. Once the
// provider has restored it, the next pull fetches it.
TEST_F(PullProgramTest, AnArchivedObjectIsNamedAndFetchedOnceRestored) {
  put("data/a.csv", "a");
  put("data/cold/old.bin", "frozen data");
  emulator_->setStorageClass("deliveries", "data/cold/old.bin", "Archive");

  ASSERT_EQ(run(pullArgs()), 1) << output_;
  expectLogLines(output_);
  EXPECT_EQ(readAll(folder() / "a.csv"), "a");
  EXPECT_FALSE(fs::exists(folder() / "cold" / "old.bin"));
  for (const char* want :
       {" Pass 1: 2 files listed, 2 to fetch (12.00 B) (1 of them archived: the data's provider "
        "must restore them first), 0 already in place",
        " data/cold/old.bin is archived: the data's provider must restore it before it can be "
        "downloaded\n",
        " Not downloaded: data/cold/old.bin: archived, the data's provider must restore it "
        "first: ",
        " 1 failed (1 archived)\n"}) {
    EXPECT_NE(output_.find(want), std::string::npos) << want << "\n" << output_;
  }
  nlohmann::json doc = report();
  EXPECT_EQ(doc["exit_status"], 1);
  EXPECT_EQ(doc["fetched"]["files"], 1);
  EXPECT_EQ(doc["failed"]["archived"], 1);
  ASSERT_EQ(doc["failed"]["list"].size(), 1u) << doc.dump();
  EXPECT_EQ(doc["failed"]["list"][0]["key"], "data/cold/old.bin");
  EXPECT_EQ(doc["failed"]["list"][0]["kind"], "archived");

  emulator_->setStorageClass("deliveries", "data/cold/old.bin", "Archive", true);
  ASSERT_EQ(run(pullArgs()), 0) << output_;
  EXPECT_EQ(readAll(folder() / "cold" / "old.bin"), "frozen data");
  EXPECT_EQ(report()["fetched"]["files"], 1);
  EXPECT_EQ(report()["skipped"]["files"], 1);
  EXPECT_EQ(report()["failed"]["files"], 0);
}

// A scheduled run still going when the next one starts: the next one says
// so and ends at once, without touching the folder.
TEST_F(PullProgramTest, APullOnAFolderAnotherRunHoldsEndsAtOnce) {
  put("data/slow.bin", test::randomBytes(2 * 1024 * 1024, 4));
  oss_emulator::Fault slow;
  slow.key = "data/slow.bin";
  slow.throttleBytesPerSecond = 64 * 1024;
  emulator_->setFault(slow);

  auto first = start(pullArgs());
  first->closeInput();
  ASSERT_TRUE(first->waitForOutput(" Pass 1: ", seconds(60))) << first->output();
  ASSERT_EQ(run({"pull", "--code-file", "../code.txt", "--to", "dl"}), 4) << output_;
  EXPECT_NE(output_.find("is in use by another run of this program (process "),
            std::string::npos)
      << output_;
  EXPECT_TRUE(output_.ends_with("exit status 4: 0 fetched (0.00 B), 0 already in place (0.00 B), "
                                "0 stale fetched again, 0 left out, 0 failed\n"))
      << output_;
  EXPECT_FALSE(first->waitForOutput("Pull ended", std::chrono::milliseconds(0)))
      << "the first run must still hold the folder";
  first->kill();
  first->wait(seconds(20));
}

// Wrong arguments, failed logins and a folder that cannot be made end
// before anything is fetched, with one line saying why.
TEST_F(PullProgramTest, ErrorsBeforeTheDownloadEndWithOneLine) {
  put("data/a.csv", "a");
  put("data/sub/b.csv", "b");
  writeFile(base_ / "bad-code.txt", "not base64!\n");
  writeFile(base_ / "wrong-secret.txt",
            transferCode("oss://deliveries/data/", std::string(30, 'x')));
  writeFile(base_ / "work" / "blocker", "a file, not a folder");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"no code file", {"pull", "--code-file", "../missing.txt", "--to", "dl"}, {}, 2,
       " Error: no code file ../missing.txt\n"},
      {"no login at all", {"pull", "--to", "dl"}, {}, 2,
       " Error: no login: give --code-file FILE, or set VARNOK_TRANSFER_CODE\n"},
      {"access keys without --location", {"pull", "--to", "dl"},
       {{"VARNOK_ACCESS_KEY_ID", "id"}}, 2,
       " Error: access keys need --location oss://bucket/path\n"},
      {"a code that is not one", {"pull", "--code-file", "../bad-code.txt", "--to", "dl"}, {}, 3,
       " Error: the transfer code cannot be used: invalid transfer code: illegal base64 data at "
       "input byte 3\n"},
      {"a wrong secret", {"pull", "--code-file", "../wrong-secret.txt", "--to", "dl"}, {}, 3,
       " Error: Failed to list directories: failed to access OSS path: "},
      {"a missing entry", pullArgs({"--entry", "nope/"}), {}, 3,
       " Error: no entry nope/ under oss://deliveries/data/; the entries there: sub/, a.csv\n"},
      {"an unknown option", pullArgs({"--verbose"}), {}, 2, "pull: unknown option: \"--verbose\"\n"},
      {"no folder", {"pull", "--code-file", "../code.txt"}, {}, 2,
       "pull: --to FOLDER is required\n"},
      {"a file where the folder must go",
       {"pull", "--code-file", "../code.txt", "--to", "blocker/dl", "--report", "../report.json"},
       {}, 5,
       " Error: the download folder cannot be made: "},
      {"help", {"pull", "--help"}, {}, 0, "Exit status of pull: 0 every listed file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(reportFile());
    EXPECT_EQ(run(c.args, c.env), c.status) << output_;
    EXPECT_NE(output_.find(c.want), std::string::npos) << output_;
    EXPECT_FALSE(fs::exists(folder() / "a.csv"));
    // A run that got as far as its arguments says how it ended in its report.
    if (fs::exists(reportFile())) {
      EXPECT_EQ(report()["exit_status"], c.status);
      EXPECT_FALSE(report()["error"].is_null());
    }
  }
  expectSecretNowhere();
}

// Every way in besides the usual code file: the code on standard input, in
// a file Windows PowerShell wrote (UTF-16 with its mark), in the environment,
// or access keys in the environment with the location; an entry picks one
// folder or file.
TEST_F(PullProgramTest, EveryWayToLogIn) {
  put("data/a.csv", "a");
  put("data/sub/b.csv", "b");
  std::string utf16 = "\xFF\xFE";
  for (char c : transferCode() + "\r\n") utf16 += std::string{c, '\0'};
  writeFile(base_ / "code16.txt", utf16);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string input;
    fs::path want;
    fs::path notWant;
  };
  const Case cases[] = {
      {"standard input", {"pull", "--code-file", "-", "--to", "in", "--entry", "a.csv"}, {},
       transferCode() + "\n", "in/a.csv", "in/sub"},
      {"UTF-16", {"pull", "--code-file", "../code16.txt", "--to", "u16", "--entry", "sub/"}, {},
       "", "u16/b.csv", "u16/a.csv"},
      {"transfer code", {"pull", "--to", "code", "--entry", "data/sub/"},
       {{"VARNOK_TRANSFER_CODE", transferCode()}}, "", "code/b.csv", "code/a.csv"},
      {"access keys",
       {"pull", "--to", "\"keys\"", "--location", "oss://deliveries/data/", "--region",
        "oss-" + options_.region, "--entry", "a.csv"},
       {{"VARNOK_ACCESS_KEY_ID", options_.accessKeyId},
        {"VARNOK_ACCESS_KEY_SECRET", options_.accessKeySecret}},
       "", "keys/a.csv", "keys/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args, c.env, c.input), 0) << output_;
    EXPECT_TRUE(fs::exists(base_ / "work" / c.want)) << output_;
    EXPECT_FALSE(fs::exists(base_ / "work" / c.notWant)) << output_;
    EXPECT_EQ(output_.find(options_.accessKeySecret), std::string::npos);
    EXPECT_EQ(output_.find(transferCode()), std::string::npos);
  }
}

// Ctrl-C in the middle of a large file: status 130 at once, the partial file
// and its record stay, and the next pull resumes and completes it.
TEST_F(PullProgramTest, AnInterruptedPullEndsWith130AndTheNextOneResumes) {
  if (test::kWindows) GTEST_SKIP() << "signals a child on pipes (POSIX; the .exe runs from Linux)";
  const std::string big = test::randomBytes(40 * 1024 * 1024, 5);
  put("data/huge.bin", big);
  oss_emulator::Fault slow;
  slow.key = "data/huge.bin";
  slow.throttleBytesPerSecond = 4 * 1024 * 1024;
  emulator_->setFault(slow);

  auto p = start(pullArgs());
  p->closeInput();
  const auto deadline = std::chrono::steady_clock::now() + seconds(60);
  while (!fs::exists(folder() / "huge.bin.temp.vvcp") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(folder() / "huge.bin.temp.vvcp")) << p->output();
  p->sendSignal(SIGINT);
  EXPECT_EQ(p->wait(seconds(20)), 130) << p->output();
  output_ = p->output();
  expectLogLines(output_);
  EXPECT_NE(output_.find(" Interrupted; partial files and their records stay for the next run\n"),
            std::string::npos)
      << output_;
  EXPECT_FALSE(fs::exists(folder() / "huge.bin"));
  EXPECT_TRUE(fs::exists(folder() / "huge.bin.temp"));
  EXPECT_EQ(report()["exit_status"], 130);

  emulator_->clearFaults();
  emulator_->clearRequests();
  ASSERT_EQ(run(pullArgs()), 0) << output_;
  EXPECT_TRUE(readAll(folder() / "huge.bin") == big) << "the resumed file differs";
  int64_t fetched = 0;
  for (const auto& r : emulator_->requests()) {
    if (r.key != "data/huge.bin" || r.method != "GET") continue;
    const size_t dash = r.range.find('-');
    ASSERT_NE(dash, std::string::npos) << r.range;
    fetched += std::stoll(r.range.substr(dash + 1)) - std::stoll(r.range.substr(6, dash - 6)) + 1;
  }
  EXPECT_LT(fetched, static_cast<int64_t>(big.size())) << "the resume fetched everything again";
}

}  // namespace
}  // namespace varnok::e2e
