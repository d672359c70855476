// The dialogue's main loop, driven line by line through a string stream
// against the in-process emulator.
#include "main_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "console/cout_capture.h"
#include "console/line_reader.h"
#include "history/history_store.h"
#include "oss_emulator/emulator.h"
#include "platform/filesystem.h"
#include "storage/folder_lock.h"
#include "test_support.h"

namespace varnok {
namespace {

namespace fs = std::filesystem;
using test::readAll;

using varnok::test::base64;

using varnok::test::countOf;

// Sets an environment variable for the fixture's lifetime.
using varnok::test::ScopedEnv;

// The folder the history remembers for `prefix`, or a text no folder has.
std::string rememberedFor(const std::string& prefix) {
  history::RememberedLocalPath r =
      history::getLocalPathForSource(platform::defaultFileSystem(), prefix);
  return r.exists ? r.lastLocalPath : "<nothing remembered>";
}

struct Dialogue {
  Result<void> result;
  std::string text;
};

// Bucket "deliveries" with the listing of "data/": [1] data/a/, [2] data/b/,
// [3] top.txt.
class MainLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = varnok::test::freshTempDir("varnok-app");
    fs::create_directories(base_ / "root" / "deliveries");
    fs::create_directories(base_ / "home");
    options_.rootDir = (base_ / "root").string();
    emulator_ = std::make_unique<oss_emulator::Emulator>(options_);
    ASSERT_TRUE(emulator_->start()) << emulator_->lastError();
    emulator_->putObject("deliveries", "data/a/one.txt", "one");
    emulator_->putObject("deliveries", "data/b/two.txt", "two");
    emulator_->putObject("deliveries", "data/top.txt", "top");
    home_.emplace(test::kHomeVariable, (base_ / "home").string());
    endpoint_.emplace("VARNOK_OSS_ENDPOINT", "http://" + emulator_->endpoint());
  }

  void TearDown() override {
    emulator_->stop();
    endpoint_.reset();
    home_.reset();
    fs::remove_all(base_);
  }

  // The login lines for a transfer code: menu default, then the code.
  std::string login(const std::string& path = "oss://deliveries/data/") const {
    return "\n" +
           base64(options_.accessKeyId + "|" + options_.accessKeySecret + "|" + path + "|oss-" +
                  options_.region) +
           "\n";
  }

  std::string dir(const std::string& name) const { return (base_ / name).string(); }
  void forgetHistory() const { fs::remove_all(base_ / "home" / ".varnok_virorivi"); }

  static Dialogue talk(const std::string& input,
                       const CancelContext& ctx = CancelContext::never()) {
    std::istringstream in(input);
    console::LineReader reader(in);
    console::CoutCapture capture;
    Result<void> result = run(ctx, reader);
    return {std::move(result), capture.text()};
  }

  fs::path base_;
  oss_emulator::EmulatorOptions options_;
  std::unique_ptr<oss_emulator::Emulator> emulator_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> endpoint_;
};

constexpr char kListing[] = "The following folders and files are available in your account:";
constexpr char kInvalid[] = "Invalid option. Please enter 1-3\n";

TEST_F(MainLoopTest, FolderNumberAnswers) {
  struct Case {
    const char* answer;
    bool valid;  // when false, the list is shown again and "2" is typed next
  };
  const Case cases[] = {
      {"2", true},    {"+2", true},  {"02", true},  {" 2\t", true},
      {"0", false},   {"-1", false}, {"4", false},  {"abc", false},
      {"1.5", false}, {"1 2", false}, {"+", false}, {"２", false},
      {"99999999999999999999", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
    const std::string target = dir("out");
    fs::remove_all(target);
    forgetHistory();  // no offer of the folder used by the case before
    std::string input = login() + c.answer + "\n";
    if (!c.valid) input += "2\n";
    input += target + "\n1\n";
    Dialogue d = talk(input);
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_EQ(countOf(d.text, kInvalid), c.valid ? 0u : 1u) << d.text;
    EXPECT_EQ(countOf(d.text, kListing), c.valid ? 1u : 2u);
    EXPECT_EQ(countOf(d.text, "\nEnter folder number (1 or 2..) or press Enter for all folders:"),
              c.valid ? 1u : 2u);
    // Entry 2 is data/b/, and nothing else was fetched.
    EXPECT_EQ(readAll(fs::path(target) / "two.txt"), "two");
    EXPECT_FALSE(fs::exists(fs::path(target) / "one.txt"));
    EXPECT_FALSE(fs::exists(fs::path(target) / "top.txt"));
  }
}

TEST_F(MainLoopTest, EmptyFolderAnswerTakesEverythingUnderThePath) {
  const fs::path target = dir("all");
  Dialogue d = talk(login() + "\n" + target.string() + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_EQ(readAll(target / "a" / "one.txt"), "one");
  EXPECT_EQ(readAll(target / "b" / "two.txt"), "two");
  EXPECT_EQ(readAll(target / "top.txt"), "top");
  EXPECT_EQ(rememberedFor("data/"), target.string());
}

TEST_F(MainLoopTest, HistoryOfferAnswers) {
  struct Case {
    const char* answer;
    bool takesRemembered;
  };
  const Case cases[] = {
      {"", true},     {"y", true},  {"Y", true},  {" y ", true},
      {"yes", false}, {"n", false}, {"no", false},
  };
  const std::string remembered = dir("remembered");
  const std::string typed = dir("typed");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("answer \"") + c.answer + "\"");
    fs::remove_all(remembered);
    fs::remove_all(typed);
    ASSERT_TRUE(
        history::addDownloadHistory(platform::defaultFileSystem(), "data/b/", remembered));
    std::string input = login() + "2\n" + c.answer + "\n";
    if (!c.takesRemembered) input += typed + "\n";
    Dialogue d = talk(input + "1\n");
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_NE(d.text.find("\nFound download history:\nSource path: data/b/\nLocal path: " +
                          remembered +
                          "\nDo you want to use this path to continue downloading? (y/n) [y]:"),
              std::string::npos)
        << d.text;
    const std::string used = c.takesRemembered ? remembered : typed;
    EXPECT_EQ(countOf(d.text, "Enter download directory"), c.takesRemembered ? 0u : 1u);
    EXPECT_EQ(readAll(fs::path(used) / "two.txt"), "two");
    EXPECT_NE(d.text.find("\nFiles downloaded to: " + used + "\n"), std::string::npos);
    // The folder used is what the history holds now.
    EXPECT_EQ(rememberedFor("data/b/"), used);
  }
}

TEST_F(MainLoopTest, PathSplitsIntoBucketAndInitialPrefix) {
  struct Case {
    const char* path;
    const char* firstEntry;
  };
  const Case cases[] = {
      {"oss://deliveries", "[1] 📁 data/\n"},
      {"oss://deliveries/", "[1] 📁 data/\n"},
      {"deliveries/data/", "[1] 📁 data/a/\n"},
      {"oss://deliveries/data/a", "[1] 📁 data/a/\n"},  // no "/" added to the prefix
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    forgetHistory();
    Dialogue d = talk(login(c.path) + "\n" + dir("split") + "\n1\n");
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_NE(d.text.find("Logging in...\n"), std::string::npos);
    EXPECT_NE(d.text.find(std::string(kListing) + "\n" + c.firstEntry), std::string::npos)
        << d.text;
  }
}

TEST_F(MainLoopTest, EmptyListingAsksNoNumber) {
  const fs::path target = dir("empty");
  Dialogue d = talk(login("oss://deliveries/nothing/") + target.string() + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_NE(d.text.find("Error: Empty account directory detected (expired). Please contact your "
                        "Project Manager.\n\nEnter download directory"),
            std::string::npos)
      << d.text;
  EXPECT_EQ(d.text.find("Enter folder number"), std::string::npos);
  EXPECT_NE(d.text.find("\nFiles downloaded to: " + target.string() + "\n"), std::string::npos);
  EXPECT_EQ(rememberedFor("nothing/"), target.string());
}

TEST_F(MainLoopTest, FollowUpMenu) {
  const std::string first = dir("first");
  const std::string second = dir("second");
  // Four unusable answers, then "2": the listing of the login's path again
  // (not of data/b/), entry 1 this time; then "3": banner and login again;
  // then "1".
  Dialogue d = talk(login() + "2\n" + first + "\n\n4\n12\nexit\n2\n1\n" + second + "\n3\n" +
                    login() + "3\n" + first + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_EQ(countOf(d.text, kInvalid), 4u);
  const std::string menu = "\nFiles downloaded to: " + first +
                           "\n\nPlease select an option:\n1. Exit\n2. Download another folder\n"
                           "3. Login with different account\nEnter your choice (1-3):";
  EXPECT_EQ(countOf(d.text, menu), 5u + 1u) << d.text;  // the last download went to `first` too
  EXPECT_EQ(countOf(d.text, kInvalid + menu), 4u) << "the whole menu after each invalid answer";
  EXPECT_EQ(countOf(d.text, "Varnok Virorivi v2.1.0\n"), 2u);
  EXPECT_EQ(countOf(d.text, kListing), 3u);
  EXPECT_EQ(readAll(fs::path(first) / "two.txt"), "two");
  EXPECT_EQ(readAll(fs::path(second) / "one.txt"), "one");
  EXPECT_EQ(readAll(fs::path(first) / "top.txt"), "top");
  EXPECT_TRUE(d.text.ends_with("Enter your choice (1-3):")) << "nothing after the exit answer";
}

TEST_F(MainLoopTest, FailuresLeadBackToTheLogin) {
  // A file stands where the download folder must go.
  const fs::path blocked = dir("blocked");
  std::ofstream(blocked) << "x";
  Dialogue d = talk(login() + "2\n" + blocked.string() + "\n" + login("oss://missing-bucket/") +
                    login() + "2\nn\n" + dir("fine") + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_NE(d.text.find("\nDownload failed: "), std::string::npos) << d.text;
  EXPECT_NE(d.text.find("\nFailed to list directories: failed to access OSS path: "),
            std::string::npos);
  EXPECT_EQ(countOf(d.text, "Please select login method:"), 3u);
  EXPECT_EQ(readAll(fs::path(dir("fine")) / "two.txt"), "two");
  // The history entry was written before the failed download: it is offered
  // at the next pick of the same entry.
  EXPECT_NE(d.text.find("Local path: " + blocked.string() + "\n"), std::string::npos);
}

TEST_F(MainLoopTest, UnsavableHistoryWarnsAndDownloads) {
  // A file where the history's folder must go.
  std::ofstream(base_ / "home" / ".varnok_virorivi") << "x";
  const fs::path target = dir("out");
  Dialogue d = talk(login() + "2\n" + target.string() + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  const size_t warning = d.text.find("Warning: Failed to save download history: ");
  ASSERT_NE(warning, std::string::npos) << d.text;
  EXPECT_LT(d.text.find("Downloading...Please wait...\n"), warning);
  EXPECT_EQ(readAll(target / "two.txt"), "two");
}

TEST_F(MainLoopTest, CancellationEndsTheLoopWithTheContextsError) {
  struct Case {
    const char* name;
    std::string input;
    const char* printed;
  };
  const Case cases[] = {
      // The listing runs under the same context, so it is the first to notice.
      {"noticed by the listing", login() + "2\n" + dir("out") + "\n",
       "Failed to list directories: context canceled\n"},
      {"after a failed listing", login("oss://missing-bucket/"), "Failed to list directories: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CancelContext ctx;
    ctx.cancel();
    // More login lines follow: the loop must not start another login.
    Dialogue d = talk(c.input + login() + "1\n", ctx);
    ASSERT_FALSE(d.result);
    EXPECT_TRUE(isCancelled(d.result.error())) << d.result.error().message();
    EXPECT_NE(d.text.find(c.printed), std::string::npos) << d.text;
    EXPECT_EQ(countOf(d.text, "Please select login method:"), 1u);
  }
}

// Runs the loop with the working folder set to `folder`, as a user would
// start the program there.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(previous_); }
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  fs::path previous_;
};

// The system cuts a path at a NUL byte: "keep\0x" would name the user's
// folder "keep", and "..\0" the parent of the working folder. Text that is
// not UTF-8 would be stored in the history as other text. Both are refused.
TEST_F(MainLoopTest, UnusableDownloadFolderAnswersAreAskedAgain) {
  const fs::path work = base_ / "work";
  fs::create_directories(work / "keep" / "deep");
  std::ofstream(work / "keep" / "deep" / "keep.txt") << "mine";
  const std::string nulNotice =
      "The download directory contains a NUL character, which no folder name can hold. Please "
      "enter it again.\n";
  const std::string utf8Notice =
      "The download directory is not valid UTF-8 text. Please enter it again.\n";
  const std::string controlNotice =
      "The download directory contains a control character (such as an arrow key or Backspace "
      "that was typed into it). Please enter it again.\n";
  struct Case {
    const char* name;
    std::string answer;
    const std::string& notice;
  };
  const Case cases[] = {
      {"NUL inside", std::string("keep\0x", 6), nulNotice},
      {"NUL after dot-dot", std::string("..\0", 3), nulNotice},
      {"Latin-1 byte", "caf\xe9", utf8Notice},
      {"an arrow key the terminal did not edit", "keep\x1b[D", controlNotice},
      {"quotes around a NUL", std::string("\"keep\0x\"", 8), nulNotice},
  };
  InFolder inWork(work);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetHistory();
    fs::remove_all(work / "out");
    Dialogue d = talk(login() + "2\n" + c.answer + "\nout\n1\n");
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_EQ(countOf(d.text, c.notice + "\nEnter download directory"), 1u) << d.text;
    EXPECT_EQ(readAll(work / "out" / "two.txt"), "two");
    EXPECT_EQ(readAll(work / "keep" / "deep" / "keep.txt"), "mine");
    EXPECT_TRUE(fs::exists(base_ / "root" / "deliveries" / "data" / "top.txt"));
    EXPECT_EQ(rememberedFor("data/b/"), (work / "out").string());

    // Ended right there, or right after it: nothing is downloaded at all.
    for (const std::string& tail : {std::string(), std::string("\n")}) {
      forgetHistory();
      Dialogue ended = talk(login() + "2\n" + c.answer + tail);
      ASSERT_FALSE(ended.result) << ended.text;
      EXPECT_EQ(ended.result.error().message(), "end of input");
      EXPECT_EQ(countOf(ended.text, c.notice), 1u);
      EXPECT_FALSE(fs::exists(work / "downloads"));
      EXPECT_EQ(readAll(work / "keep" / "deep" / "keep.txt"), "mine");
    }
  }
  // A remembered folder that no path can hold is not offered.
  for (const char* remembered : {R"(keep\u0000x)", R"(keep\u001b[D)"}) {
    SCOPED_TRACE(remembered);
    forgetHistory();
    fs::create_directories(base_ / "home" / ".varnok_virorivi");
    std::ofstream(base_ / "home" / ".varnok_virorivi" / "download_history.json")
        << R"({"histories": [{"source_path": "data/b/", "local_path": ")" << remembered
        << R"("}]})";
    Dialogue offered = talk(login() + "2\nout\n1\n");
    ASSERT_TRUE(offered.result) << offered.text;
    EXPECT_EQ(offered.text.find("Found download history"), std::string::npos) << offered.text;
    EXPECT_EQ(readAll(work / "keep" / "deep" / "keep.txt"), "mine");
  }
}

// A folder pasted with the quotes a console adds ("Copy as path", a folder
// dragged in) is the folder inside them; the history keeps it without them.
TEST_F(MainLoopTest, QuotesAroundTheDownloadFolderAreRemoved) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  InFolder inWork(work);
  struct Case {
    const char* name;
    std::string answer;
    fs::path want;
  };
  const Case cases[] = {
      {"absolute", "\"" + (work / "My Downloads").string() + "\"", work / "My Downloads"},
      {"relative", "\"my out\"", work / "my out"},
      {"only the quotes: the default folder", "\"\"", work / "downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetHistory();
    Dialogue d = talk(login() + "2\n" + c.answer + "\n1\n");
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_EQ(readAll(c.want / "two.txt"), "two") << d.text;
    EXPECT_EQ(rememberedFor("data/b/"), c.want.string());
    // Offered again as it was stored, and taken.
    Dialogue again = talk(login() + "2\n\n1\n");
    ASSERT_TRUE(again.result) << again.text;
    EXPECT_NE(again.text.find("Local path: " + c.want.string() + "\n"), std::string::npos)
        << again.text;
  }
  for (const fs::path& made : fs::directory_iterator(work)) {
    EXPECT_EQ(made.filename().string().find('"'), std::string::npos) << made;
  }
}

// One run per download folder: a folder another run holds is refused with
// its name and that run's process, and another folder is asked for (the one
// remembered is not offered again); the end of input there ends the loop.
// The history records only the folder downloaded into, and the folder is
// free again once the task has ended.
TEST_F(MainLoopTest, AFolderAnotherRunHoldsIsAskedAgain) {
  const fs::path held = dir("held");
  const fs::path free = dir("free");
  auto other = storage::lockDownloadFolder(platform::defaultFileSystem(), held.string());
  ASSERT_TRUE(other && other->lock);
  const std::string notice = "The download directory " + held.string() +
                             " is in use by another run of this program (process " +
                             std::to_string(::getpid()) +
                             "). Please enter another directory, or wait until that run has "
                             "finished and enter this one again.\n";
  struct Case {
    const char* name;
    bool remembered;    // the history offers the held folder, and it is taken
    std::string after;  // the answers after the first refusal
    size_t refusals;
    bool wantDownload;  // into `free`, else the input ends
  } cases[] = {
      {"typed, then another folder", false, free.string() + "\n1\n", 1, true},
      {"remembered, then another folder", true, free.string() + "\n1\n", 1, true},
      {"typed, then the input ends", false, "", 1, false},
      {"typed twice, then the input ends", false, held.string() + "\n", 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetHistory();
    fs::remove_all(free);
    std::string input = login() + "2\n";
    if (c.remembered) {
      ASSERT_TRUE(history::addDownloadHistory(platform::defaultFileSystem(), "data/b/",
                                              held.string()));
      input += "\n";
    } else {
      input += held.string() + "\n";
    }
    Dialogue d = talk(input + c.after);
    EXPECT_EQ(countOf(d.text, notice + "\nEnter download directory"), c.refusals) << d.text;
    EXPECT_EQ(countOf(d.text, "Found download history"), c.remembered ? 1u : 0u);
    EXPECT_FALSE(fs::exists(held / "two.txt"));
    if (!c.wantDownload) {
      ASSERT_FALSE(d.result) << d.text;
      EXPECT_EQ(d.result.error().message(), "end of input");
      EXPECT_EQ(d.text.find("Downloading"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(d.result) << d.text;
    EXPECT_EQ(readAll(free / "two.txt"), "two");
    EXPECT_EQ(rememberedFor("data/b/"), free.string());
    // Released with the task: nothing of the lock is left, and it is free.
    EXPECT_FALSE(fs::exists(free / ".checkpoint"));
    auto again = storage::lockDownloadFolder(platform::defaultFileSystem(), free.string());
    ASSERT_TRUE(again && again->lock);
  }
  other->lock.reset();
  EXPECT_FALSE(fs::exists(held / ".checkpoint"));
  forgetHistory();
  Dialogue d = talk(login() + "2\n" + held.string() + "\n1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_EQ(readAll(held / "two.txt"), "two");
}

// The folder is made absolute once chosen, and the task builds its paths
// from that form: on Windows, where a renamed key names its local path, that
// path lies below the absolute form of a relative answer. There a device
// name anywhere in the answer is refused and asked again.
TEST_F(MainLoopTest, ARelativeFolderIsUsedInItsAbsoluteForm) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  InFolder inWork(work);
  emulator_->putObject("deliveries", "data/c:d.txt", "cd");
  const std::string answers = test::kWindows ? "con\nrel\\NUL\nrel\n" : "rel\n";
  Dialogue d = talk(login() + "\n" + answers + "1\n");
  ASSERT_TRUE(d.result) << d.text;
  EXPECT_EQ(rememberedFor("data/"), (work / "rel").string());
  EXPECT_EQ(readAll(work / "rel" / "top.txt"), "top");
  if (!test::kWindows) return;
  EXPECT_EQ(countOf(d.text, "The download directory contains a name that Windows keeps for a "
                            "device"),
            2u)
      << d.text;
  const std::string local = test::utf8(work / "rel" / "c%3Ad.txt");
  EXPECT_NE(d.text.find("Renamed object key for Windows: data/c:d.txt -> " + local + "\n"),
            std::string::npos)
      << d.text;
  EXPECT_EQ(readAll(work / "rel" / "c%3Ad.txt"), "cd");
}

// An invalid folder number with the input ending on it or right after it
// must not fall through to the empty answer's "everything".
TEST_F(MainLoopTest, EndOfInputAfterAnInvalidFolderNumberEndsTheLoop) {
  const fs::path work = base_ / "work";
  fs::create_directories(work);
  InFolder inWork(work);
  struct Case {
    std::string tail;  // after the login
    bool wantEndOfInput;
  };
  const Case cases[] = {
      {"abc", true},
      {"abc\n", true},
      {"0\n", true},
      // A typed empty line still means everything (then "downloads").
      {"abc\n\n\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.tail));
    forgetHistory();
    fs::remove_all(work / "downloads");
    Dialogue d = talk(login() + c.tail);
    EXPECT_EQ(countOf(d.text, kInvalid), 1u);
    if (!c.wantEndOfInput) {
      ASSERT_TRUE(d.result) << d.text;
      EXPECT_EQ(readAll(work / "downloads" / "top.txt"), "top");
      continue;
    }
    ASSERT_FALSE(d.result) << d.text;
    EXPECT_EQ(d.result.error().message(), "end of input");
    EXPECT_FALSE(fs::exists(work / "downloads")) << d.text;
    EXPECT_EQ(d.text.find("Downloading"), std::string::npos);
  }
}

TEST_F(MainLoopTest, LoginThatFailsOnExhaustedInputEndsTheLoop) {
  Dialogue d = talk(login().substr(0, 1) + "not a code");
  ASSERT_FALSE(d.result);
  EXPECT_FALSE(isCancelled(d.result.error()));
  EXPECT_EQ(d.result.error().message(), "end of input");
}

}  // namespace
}  // namespace varnok
