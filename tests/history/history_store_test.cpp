/*
 * Checks how download folders are remembered per source path in a JSON file below the home folder.
 * The HistoryFormat tests pass texts through encodeDownloadHistory and decodeDownloadHistory
 * without touching the disk. The HistoryStoreTest fixture points the home variable at a temporary
 * folder, so the store functions work on real files there: a test records with addDownloadHistory,
 * then reads back through getLocalPathForSource, entries() or the raw text. In the failures tried
 * here a lookup just answers "not found", while loading and recording return an error, so many
 * tests check both. Environment variables, signal handling and the file size limit belong to the
 * whole process and are changed through guard objects that end with their scope.
 */
#include "history/history_store.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <cstdio>
#else
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/filesystem.h"
#include "test_support.h"

namespace varnok::history {

// For the messages of failed comparisons.
inline void PrintTo(const RememberedLocalPath& r, std::ostream* os) {
  *os << (r.exists ? "found \"" : "not found \"") << r.lastLocalPath << '"';
}

namespace {

namespace fs = std::filesystem;

using varnok::test::readAll;
using varnok::test::writeFile;

using varnok::test::kHomeVariable;
using varnok::test::kPosixFileModes;
using varnok::test::ScopedEnv;
using varnok::test::utf8;

// The home folder (HOME, or USERPROFILE on Windows) is a fresh folder, not yet
// created, inside a temporary folder.
class HistoryStoreTest : public ::testing::Test {
 protected:
  // The home folder is named but not created, so a test starts like a first use. Tests that need
  // an existing folder create it themselves.
  void SetUp() override {
    root_ = varnok::test::freshTempDir("history-test");
    home_ = root_ / "home" / "user";
    env_.emplace(kHomeVariable, utf8(home_));
  }
  void TearDown() override {
    // The override ends before the folder it points to is removed. Errors of the removal are
    // ignored so that cleaning up cannot fail a test.
    env_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Spelled out here instead of asking getConfigDir, so that a changed location in the store makes
  // the tests fail.
  fs::path configDir() const { return home_ / ".varnok_virorivi"; }
  fs::path historyFile() const { return configDir() / "download_history.json"; }

  std::vector<DownloadHistory> entries() {
    Result<DownloadHistoryList> list = loadDownloadHistory(fileSystem_);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. A failed load is recorded and then gives an empty list.
    EXPECT_TRUE(list.has_value()) << list.error().message();
    return list ? list->Histories : std::vector<DownloadHistory>{};
  }

  platform::FileSystem& fileSystem_ = platform::defaultFileSystem();
  fs::path root_;
  fs::path home_;
  // Optional, so that the override can be ended and set again within a test, as
  // UnusableHomeIsReported does.
  std::optional<ScopedEnv> env_;
};

// The answer expected both when a source was never recorded and when the history cannot be read.
const RememberedLocalPath kNotFound{};
RememberedLocalPath found(std::string path) { return {std::move(path), true}; }

std::string quoted(const std::string& value) {
  // The literal as the file spells it: the text of "source_path" of a
  // one-entry file.
  std::string file = encodeDownloadHistory({{{value, "", ""}}});
  // Compared before cutting, so a changed layout shows up as such and not as a wrong literal.
  const std::string head = "{\n  \"histories\": [\n    {\n      \"source_path\": ";
  EXPECT_EQ(file.substr(0, head.size()), head);
  // The end marker contains a real line break. Line breaks inside a value are escaped, so the
  // marker cannot match within the value itself.
  return file.substr(head.size(), file.find(",\n      \"local_path\"") - head.size());
}

TEST(HistoryFormat, LayoutOfTwoEntries) {
  DownloadHistoryList list{{{"data/2024/", "/home/u/downloads", "2025-03-01T09:30:05+08:00"},
                            {"", "/tmp/x", "2025-03-02T10:00:00Z"}}};
  // The layout is compared byte for byte: two spaces per level, fields in a fixed order, an empty
  // source path still written, and no line break after the last brace.
  EXPECT_EQ(encodeDownloadHistory(list),
            "{\n"
            "  \"histories\": [\n"
            "    {\n"
            "      \"source_path\": \"data/2024/\",\n"
            "      \"local_path\": \"/home/u/downloads\",\n"
            "      \"last_used\": \"2025-03-01T09:30:05+08:00\"\n"
            "    },\n"
            "    {\n"
            "      \"source_path\": \"\",\n"
            "      \"local_path\": \"/tmp/x\",\n"
            "      \"last_used\": \"2025-03-02T10:00:00Z\"\n"
            "    }\n"
            "  ]\n"
            "}");
  // An empty list stays on one line as "[]" instead of opening a block.
  EXPECT_EQ(encodeDownloadHistory({}), "{\n  \"histories\": []\n}");
}

TEST(HistoryFormat, EscapesTextsAndReadsThemBack) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;       // the JSON literal in the file
    bool roundTrip = true;  // false where the text is not UTF-8
  };
  const Case cases[] = {
      {"windows path", "C:\\Users\\x", R"("C:\\Users\\x")"},
      {"quote and slash", "a\"b/c", R"("a\"b/c")"},
      {"html characters", "<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"other non-ASCII plain", "下载\u00e9\U0001F600\u2027\u202a", "\"下载\u00e9\U0001F600\u2027\u202a\""},
      {"bytes that are not UTF-8", "a\xff\xc3(\xed\xa0\x80", R"("a\ufffd\ufffd(\ufffd\ufffd\ufffd")",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quoted(c.value), c.want);
    // Decoding has to succeed even for the text that is not UTF-8, because the encoder has already
    // replaced its bad bytes.
    Result<DownloadHistoryList> back = decodeDownloadHistory(encodeDownloadHistory({{{c.value, c.value, "t"}}}));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_EQ(back->Histories.size(), 1u);
    // Replaced bytes come back as U+FFFD, so such a value cannot equal the original.
    if (c.roundTrip) {
      EXPECT_EQ(back->Histories[0].LocalPath, c.value);
    }
  }
}

TEST(HistoryFormat, ReadsLeniently) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<DownloadHistory> want;
  };
  // Keys match by Unicode case folding, so the bytes C5 BF (long s) stand for "s" in "histories"
  // and "source_path". A null in the array is not dropped: it counts as an entry with empty texts,
  // which is why that case wants two. Where one entry has the same key twice, in whatever case,
  // the later value wins.
  const Case cases[] = {
      {"standard", R"({"histories":[{"source_path":"a","local_path":"/b","last_used":"t"}]})",
       {{"a", "/b", "t"}}},
      {"keys in any letter case", R"({"HISTORIES":[{"Source_Path":"a","LOCAL_path":"/b","Last_Used":"t"}]})",
       {{"a", "/b", "t"}}},
      {"long s and Kelvin sign fold too", "{\"hi\xC5\xBFtories\":[{\"\xC5\xBFource_path\":\"a\"}]}",
       {{"a", "", ""}}},
      {"unknown keys ignored", R"({"version":2,"histories":[{"x":[1],"source_path":"a"}],"y":{}})",
       {{"a", "", ""}}},
      {"missing entry keys give empty texts", R"({"histories":[{}]})", {{"", "", ""}}},
      {"null values give empty texts", R"({"histories":[{"source_path":null},null]})",
       {{"", "", ""}, {"", "", ""}}},
      {"key written twice keeps the last", R"({"histories":[{"source_path":"a","SOURCE_PATH":"b"}]})",
       {{"b", "", ""}}},
      {"null histories", R"({"histories":null})", {}},
      {"empty history as the program writes it", encodeDownloadHistory({}), {}},
      {"blanks around the document", " \n{\"histories\":[]}\n ", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DownloadHistoryList> got = decodeDownloadHistory(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Stops before the loop if the counts differ, so the indexes below stay in range.
    ASSERT_EQ(got->Histories.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got->Histories[i].SourcePath, c.want[i].SourcePath);
      EXPECT_EQ(got->Histories[i].LocalPath, c.want[i].LocalPath);
      EXPECT_EQ(got->Histories[i].LastUsed, c.want[i].LastUsed);
    }
  }
}

TEST(HistoryFormat, RejectsBrokenDocuments) {
  // The limits of the leniency: null is accepted for a text or the list, but a value of another
  // type is not, and one bad entry refuses the whole document. So does anything but blanks after
  // the closing brace. A raw 0xff byte is refused on reading, although the encoder would replace
  // it on writing.
  const char* cases[] = {
      "",
      "   ",
      "{\"histories\":[",
      "{\"histories\":[]} {}",
      "[]",
      "\"text\"",
      R"({"histories":{}})",
      R"({"histories":[5]})",
      R"({"histories":[{"source_path":5}]})",
      R"({"histories":[{"local_path":["x"]}]})",
      "{\"histories\":[{\"source_path\":\"\xff\"}]}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<DownloadHistoryList> got = decodeDownloadHistory(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().message().empty());
  }
}

// A value under an unknown key may nest arrays and objects, but a damaged file
// of nothing but "[" must fail like any broken file instead of crashing. The
// dialogue runs on a worker thread, so the read is tried there.
TEST(HistoryFormat, DeepNestingIsBounded) {
  // Builds `depth` openings, the inner text and as many closings: nested(2, "[", "", "]") gives
  // "[[]]".
  const auto nested = [](int depth, const std::string& open, const std::string& inner,
                          const std::string& close) {
    std::string value;
    for (int i = 0; i < depth; ++i) value += open;
    value += inner;
    for (int i = 0; i < depth; ++i) value += close;
    return value;
  };
  struct Case {
    const char* name;
    std::string text;
    bool wantOk;
  };
  // Stands behind the deep value, so an accepted case also proves that reading went on at the
  // right place after skipping it.
  const std::string entry = R"("histories":[{"source_path":"a"}])";
  // 255 arrays inside the outer object make 256 levels, the deepest that is read; 256 inside it
  // are refused. Arrays and objects count alike. The case with brackets in a text ends that text
  // with an escaped quote, so a scanner that took it for the closing quote would lose its place.
  const Case cases[] = {
      {"deepest allowed value is ignored",
       "{\"x\":" + nested(255, "[", "", "]") + "," + entry + "}", true},
      {"brackets inside texts do not count",
       "{\"x\":\"" + std::string(20000, '[') + "\\\"\"," + entry + "}", true},
      {"one level too deep", "{\"x\":" + nested(256, "[", "", "]") + "," + entry + "}", false},
      {"objects count as well",
       "{\"x\":" + nested(256, "{\"k\":", "1", "}") + "," + entry + "}", false},
      {"a long run of brackets", std::string(300000, '['), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is made inside the thread, so it needs a place that can start out empty.
    std::optional<Result<DownloadHistoryList>> got;
    // Joined at once, so the captured references stay valid and the assertions run on the test's
    // own thread.
    std::thread([&] { got.emplace(decodeDownloadHistory(c.text)); }).join();
    ASSERT_TRUE(got.has_value());
    // error() may be asked only when there is no value, hence the condition in the message.
    ASSERT_EQ(got->has_value(), c.wantOk) << (got->has_value() ? "" : got->error().message());
    if (c.wantOk) {
      ASSERT_EQ((*got)->Histories.size(), 1u);
      EXPECT_EQ((*got)->Histories[0].SourcePath, "a");
    } else {
      EXPECT_FALSE(got->error().message().empty());
    }
  }
}

TEST_F(HistoryStoreTest, FirstUseCreatesFolderThenFile) {
  // A lookup alone already creates the folder, but no file: the file appears with the first
  // recording.
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "data/"), kNotFound);
  EXPECT_TRUE(fs::is_directory(configDir()));
  if (kPosixFileModes) {
    EXPECT_EQ(fs::status(configDir()).permissions(), fs::perms(0755));
  }
  EXPECT_FALSE(fs::exists(historyFile()));

  ASSERT_TRUE(addDownloadHistory(fileSystem_, "data/", "/srv/a&b").has_value());
  if (kPosixFileModes) {
    EXPECT_EQ(fs::status(historyFile()).permissions(), fs::perms(0644));
  }
  const std::string text = readAll(historyFile());
  // A pattern, because the time differs on each run; the rest is fixed text. The four backslashes
  // before "u0026" stand for a single one in the file.
  const std::regex layout(
      "\\{\n  \"histories\": \\[\n    \\{\n"
      "      \"source_path\": \"data/\",\n"
      "      \"local_path\": \"/srv/a\\\\u0026b\",\n"
      "      \"last_used\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(Z|[+-]\\d\\d:\\d\\d)\"\n"
      "    \\}\n  \\]\n\\}");
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "data/"), found("/srv/a&b"));
  // Only the history file is left in the folder: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(configDir()), fs::directory_iterator()), 1);
}

TEST_F(HistoryStoreTest, RecordingKeepsOrderAndUpdatesInPlace) {
  struct Step {
    std::string source;
    std::string local;
  };
  // Traced: "photos/", "" and "Photos/" take places 0 to 2, the second "photos/" updates place 0,
  // "a.txt" is added at place 3, and the second "" updates place 1. Six recordings leave four
  // entries. The empty source path is a key like the others.
  const Step steps[] = {
      {"photos/", "/d/1"}, {"", "/d/whole"},  {"Photos/", "/d/2"},
      {"photos/", "/d/3"}, {"a.txt", "/d/4"}, {"", "/d/whole2"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(addDownloadHistory(fileSystem_, s.source, s.local).has_value());
  }

  const std::vector<std::pair<std::string, std::string>> want = {
      {"photos/", "/d/3"}, {"", "/d/whole2"}, {"Photos/", "/d/2"}, {"a.txt", "/d/4"}};
  std::vector<DownloadHistory> got = entries();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].SourcePath, want[i].first);
    EXPECT_EQ(got[i].LocalPath, want[i].second);
    EXPECT_FALSE(got[i].LastUsed.empty());
    EXPECT_EQ(getLocalPathForSource(fileSystem_, want[i].first), found(want[i].second));
  }
  // Source paths are compared exactly, unlike the keys of the JSON file, so neither "photos/" nor
  // "Photos/" answers here.
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "PHOTOS/"), kNotFound);
}

TEST_F(HistoryStoreTest, HandEditedFileIsReadAndRewrittenInStandardForm) {
  // create_directories returns true only if it made a folder, so this also confirms that nothing
  // had created it before.
  ASSERT_TRUE(fs::create_directories(configDir()));
  writeFile(historyFile(),
           R"({"Histories":[{"SOURCE_PATH":"x/","Local_Path":"/first","LAST_USED":"old1","note":1},)"
           R"({"source_path":"x/","local_path":"/second","last_used":"old2"}]})");
  // With two entries for one source the first counts, both in this lookup and in the recording
  // below. That differs from a key repeated within one entry, where the last value is taken.
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "x/"), found("/first"));

  ASSERT_TRUE(addDownloadHistory(fileSystem_, "x/", "/new").has_value());
  std::vector<DownloadHistory> got = entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].LocalPath, "/new");
  EXPECT_NE(got[0].LastUsed, "old1");
  // The second entry for the same source is neither updated nor removed.
  EXPECT_EQ(got[1].LocalPath, "/second");
  EXPECT_EQ(got[1].LastUsed, "old2");
  const std::string text = readAll(historyFile());
  EXPECT_EQ(text.find("note"), std::string::npos);
  EXPECT_EQ(text.find("SOURCE_PATH"), std::string::npos);
  // The rewritten file is exactly what the encoder makes of the loaded entries, so the unknown
  // "note" and the odd key spellings are gone.
  EXPECT_EQ(text, encodeDownloadHistory({got}));
}

TEST_F(HistoryStoreTest, DamagedFileIsNeverOverwritten) {
  // Broken JSON, and JSON that is someone else's: no "histories" at all.
  const char* cases[] = {"",     "{\"histories\": [", "{\"histories\": 7}", "{}",
                         "null", "{\"x\":1}",         "[]",                "[{\"histories\":[]}]",
                         "{\"history\": []}"};
  ASSERT_TRUE(fs::create_directories(configDir()));
  for (const char* damaged : cases) {
    SCOPED_TRACE(damaged);
    writeFile(historyFile(), damaged);
    // The lookup hides the damage and the other two calls report it. The file is compared last,
    // after each of them had its chance to write.
    EXPECT_EQ(getLocalPathForSource(fileSystem_, "a/"), kNotFound);
    EXPECT_FALSE(loadDownloadHistory(fileSystem_).has_value());
    EXPECT_FALSE(addDownloadHistory(fileSystem_, "a/", "/x").has_value());
    EXPECT_EQ(readAll(historyFile()), damaged);
  }
}

// A link at the history's place that leads to another program's settings:
// they stay as they are, however often a folder is recorded.
TEST_F(HistoryStoreTest, LinkToAnotherProgramsSettingsIsLeftAlone) {
  ASSERT_TRUE(fs::create_directories(configDir()));
  const fs::path settings = root_ / "other" / "settings.json";
  fs::create_directories(settings.parent_path());
  const std::string theirs = "{\n  \"theme\": \"dark\",\n  \"recent\": []\n}\n";
  writeFile(settings, theirs);
  std::error_code linkError;
  fs::create_symlink(settings, historyFile(), linkError);
  // Where POSIX modes apply, links are expected to work, so a failure there falls through to the
  // assertion below instead of skipping the test.
  if (linkError && !kPosixFileModes) GTEST_SKIP() << "no symbolic link: " << linkError.message();
  ASSERT_FALSE(linkError) << linkError.message();
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "a/"), kNotFound);
  Result<void> added = addDownloadHistory(fileSystem_, "a/", "/x");
  ASSERT_FALSE(added.has_value());
  // The text is checked so that the recording is refused for what the file contains, not because
  // it could not be opened.
  EXPECT_NE(added.error().message().find("not a download history"), std::string::npos)
      << added.error().message();
  EXPECT_EQ(readAll(settings), theirs);
  // The link must survive as well: swapping it for a regular file would leave the settings intact
  // but cut the connection to them.
  EXPECT_TRUE(fs::is_symlink(historyFile()));
}

// The empty history the program writes for an empty list is still one of
// ours: a recording adds to it.
TEST_F(HistoryStoreTest, EmptyHistoryOfOursIsRecordedInto) {
  ASSERT_TRUE(fs::create_directories(configDir()));
  // A "histories" key with null still marks the file as a history, whereas
  // DamagedFileIsNeverOverwritten refuses "{}", which has no such key.
  for (const std::string& empty : {encodeDownloadHistory({}), std::string("{\"histories\":null}")}) {
    SCOPED_TRACE(empty);
    writeFile(historyFile(), empty);
    ASSERT_TRUE(addDownloadHistory(fileSystem_, "a/", "/x").has_value());
    EXPECT_EQ(getLocalPathForSource(fileSystem_, "a/"), found("/x"));
  }
}

// A file that is no regular file, or far larger than any history, is refused
// like a damaged one: nothing is read into memory, nothing waits for a writer.
TEST_F(HistoryStoreTest, OnlyBoundedRegularFilesAreRead) {
  struct Case {
    const char* name;
    // Run later inside the loop, once the folder has been made afresh, because the cases all put
    // something at the same path.
    std::function<void()> arrange;
  };
  const Case cases[] = {
#ifndef _WIN32
      {"link to an endless device",
       [this] { fs::create_symlink("/dev/zero", historyFile()); }},
      {"FIFO without a writer",
       [this] { ASSERT_EQ(::mkfifo(historyFile().c_str(), 0644), 0); }},
#endif
      {"larger than 32 MiB",
       [this] {
         writeFile(historyFile(), "{\"histories\": []}");
         // 32u << 20 is 33,554,432, so the file is one byte over 32 MiB. It begins as a valid
         // empty history, so its size alone is already reason to refuse it.
         fs::resize_file(historyFile(), (32u << 20) + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. remove_all deletes a link itself and does not follow it
    // to the device.
    fs::remove_all(configDir());
    ASSERT_TRUE(fs::create_directories(configDir()));
    c.arrange();
    EXPECT_EQ(getLocalPathForSource(fileSystem_, "a/"), kNotFound);
    Result<void> added = addDownloadHistory(fileSystem_, "a/", "/x");
    ASSERT_FALSE(added.has_value());
    // The path as the store joins it, with "/" on every system.
    EXPECT_NE(added.error().message().find(utf8(home_) + "/.varnok_virorivi/download_history.json"),
              std::string::npos)
        << added.error().message();
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(historyFile())) &&
                 fs::file_size(historyFile()) < 100)
        << "the file was replaced";
  }
}

TEST_F(HistoryStoreTest, SaveKeepsModeAndLinkOfTheUsersFile) {
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "a/", "/x").has_value());
  // Narrower than the 0644 a new history file gets, so a save that wrote a fresh file without
  // taking over the mode would be noticed.
  if (kPosixFileModes) fs::permissions(historyFile(), fs::perms(0600));
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "b/", "/y").has_value());
  if (kPosixFileModes) {
    EXPECT_EQ(fs::status(historyFile()).permissions(), fs::perms(0600));
  }

  // The history kept elsewhere (a dotfiles folder), linked into place.
  const fs::path kept = root_ / "dotfiles" / "history.json";
  fs::create_directories(kept.parent_path());
  // The move keeps the two entries and the 0600 mode, so the recording through the link has to end
  // with three entries and that same mode.
  fs::rename(historyFile(), kept);
  std::error_code linkError;
  fs::create_symlink(kept, historyFile(), linkError);
  // Windows lets only administrators and developer mode create links.
  if (linkError && !kPosixFileModes) GTEST_SKIP() << "no symbolic link: " << linkError.message();
  ASSERT_FALSE(linkError) << linkError.message();
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "c/", "/z").has_value());
  EXPECT_TRUE(fs::is_symlink(historyFile()));
  EXPECT_EQ(entries().size(), 3u);
  // Read at the real location, which shows that the save went through the link to its target.
  EXPECT_NE(readAll(kept).find("\"c/\""), std::string::npos);
  if (kPosixFileModes) {
    EXPECT_EQ(fs::status(kept).permissions(), fs::perms(0600));
  }
}

TEST_F(HistoryStoreTest, SaveRemovesLeftoversOfKilledSaves) {
  ASSERT_TRUE(fs::create_directories(configDir()));
  // A save killed an hour ago; and a name that is not one of ours.
  const fs::path leftover = configDir() / "download_history.json.tmp-999999999-0-123456";
  const fs::path foreign = configDir() / "download_history.json.tmp-notes";
  // Both files have the same content, so the name has to tell the store which one is its own.
  writeFile(leftover, "{}");
  writeFile(foreign, "{}");
  // The file was written a moment ago; its time is moved back two hours to make it a leftover and
  // not a file in current use.
  fs::last_write_time(leftover, fs::last_write_time(leftover) - std::chrono::hours(2));
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "a/", "/x").has_value());
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(foreign));
}

// A path with a NUL byte would be cut short by the system, and text that is
// not UTF-8 would come back as other characters: neither is kept or offered.
TEST_F(HistoryStoreTest, UnusableLocalPathsAreNeitherRecordedNorOffered) {
  // The length 7 is needed because the constructor would otherwise stop at the NUL and produce the
  // usable path "/keep".
  const std::string nul("/keep\0x", 7);
  for (const std::string& bad : {nul, std::string("/d/\xff\xfe"), std::string()}) {
    // PrintToString shows the NUL and the invalid bytes in escaped form; as raw text they would
    // garble the message.
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(addDownloadHistory(fileSystem_, "a/", bad).has_value());
  }
  // The paths are refused before anything is written, so not even an empty history appears.
  EXPECT_FALSE(fs::exists(historyFile()));

  ASSERT_TRUE(fs::create_directories(configDir()));
  writeFile(historyFile(),
           R"({"histories": [{"source_path": "nul/", "local_path": "/keep\u0000x"},
                             {"source_path": "empty/", "local_path": ""},
                             {"source_path": "fine/", "local_path": "/d/\u62a5"}]})");
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "nul/"), kNotFound);
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "empty/"), kNotFound);
  EXPECT_EQ(getLocalPathForSource(fileSystem_, "fine/"), found("/d/\xE6\x8A\xA5"));
}

// Besides the plain path, a complete multi-byte character is accepted. A NUL is found at the very
// end too, where the path would otherwise read as "..".
TEST(HistoryPath, CheckLocalPathNamesTheProblem) {
  struct Case {
    std::string path;
    LocalPathProblem want;
  } cases[] = {
      {"/home/u/downloads", LocalPathProblem::None},
      {"/d/\xE6\x8A\xA5\xE5\x91\x8A", LocalPathProblem::None},
      {"", LocalPathProblem::Empty},
      {std::string("keep\0x", 6), LocalPathProblem::NulByte},
      {std::string("..\0", 3), LocalPathProblem::NulByte},
      {"/d/\xff", LocalPathProblem::NotUtf8},
      {"/d/\xE6\x8A", LocalPathProblem::NotUtf8},         // cut short
      {"/d/\xC0\xAF", LocalPathProblem::NotUtf8},         // overlong "/"
      {"/d/\xED\xA0\x80", LocalPathProblem::NotUtf8},    // surrogate
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.path));
    EXPECT_EQ(checkLocalPath(c.path), c.want);
  }
}

TEST_F(HistoryStoreTest, UnusableHomeIsReported) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // True only in the last case: there the folder can be had, but the place of the file is taken.
    // The remaining calls must fail in each case.
    bool wantConfigDir;
  };
  const Case cases[] = {
      {"home not set", [] { ::unsetenv(kHomeVariable); }, false},
      {"file where the folder must go",
       [this] {
         fs::create_directories(home_);
         writeFile(configDir(), "x");
       },
       false},
      {"file where the home's parent must go",
       [this] { writeFile(root_ / "home", "x"); }, false},
      {"folder where the history file must go",
       [this] { fs::create_directories(historyFile() / "inner"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_.reset();
    // The first case removes the variable, so each round sets it to the test's home again.
    env_.emplace(kHomeVariable, utf8(home_));
    std::error_code ignored;
    // Starts at the parent of the home folder, because one case puts a plain file there.
    fs::remove_all(root_ / "home", ignored);
    c.arrange();
    EXPECT_EQ(getConfigDir(fileSystem_).has_value(), c.wantConfigDir);
    EXPECT_FALSE(loadDownloadHistory(fileSystem_).has_value());
    EXPECT_EQ(getLocalPathForSource(fileSystem_, "a/"), kNotFound);
    Result<void> added = addDownloadHistory(fileSystem_, "a/", "/x");
    ASSERT_FALSE(added.has_value());
    EXPECT_FALSE(added.error().message().empty());
    // Saving directly has to fail too, not just through a recording, which must load the history
    // first.
    EXPECT_FALSE(saveDownloadHistory(fileSystem_, {{{"a/", "/x", "t"}}}).has_value());
  }
}

#ifdef _WIN32
// Holds `path` open without sharing its deletion, as a virus scanner may:
// the file cannot be replaced meanwhile.
class SaveFault {
 public:
  // The size is not used here; it is taken so that the test can create either variant with the
  // same arguments.
  SaveFault(const fs::path& path, size_t) : file_(_wfopen(path.c_str(), L"rb")) {}
  ~SaveFault() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same file a second time.
  SaveFault(const SaveFault&) = delete;
  SaveFault& operator=(const SaveFault&) = delete;

 private:
  FILE* file_;
};
#else
// Limits the size of files this process may write, as a full disk would; the
// signal such a write raises is ignored so that it fails with an error.
class SaveFault {
 public:
  SaveFault(const fs::path&, rlim_t bytes) {
    // The signal is ignored before the limit is lowered, since SIGXFSZ ends the process by
    // default.
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &previous_);
    rlimit limited = previous_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without special rights.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~SaveFault() {
    ::setrlimit(RLIMIT_FSIZE, &previous_);
    // Undone in reverse: the signal gets its old handler after the limit is lifted, so no write
    // can raise it in between.
    std::signal(SIGXFSZ, previousHandler_);
  }
  // A copy would put back the limit and the handler twice, the second time perhaps over a later
  // change.
  SaveFault(const SaveFault&) = delete;
  SaveFault& operator=(const SaveFault&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int);
};
#endif

TEST_F(HistoryStoreTest, FailedSaveKeepsThePreviousFile) {
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "first/", "/d/1").has_value());
  const std::string before = readAll(historyFile());
  // 4003 characters, far more than the 100 bytes of room left beyond the old content, so the new
  // file cannot fit.
  const std::string longPath = "/d/" + std::string(4000, 'x');
  {
    // Room for the old content but not for the new one (on Windows: the
    // file is held open).
    SaveFault fault(historyFile(), before.size() + 100);
    Result<void> added = addDownloadHistory(fileSystem_, "second/", longPath);
    EXPECT_FALSE(added.has_value());
  }
  // Read after the block has ended, when the fault is gone. The old content must be complete,
  // which a save writing straight into the file could not promise.
  EXPECT_EQ(readAll(historyFile()), before);
  if (kPosixFileModes) {
    EXPECT_EQ(fs::status(historyFile()).permissions(), fs::perms(0644));
  }
  // One entry in the folder means that the failed save also removed its partly written temporary
  // file.
  EXPECT_EQ(std::distance(fs::directory_iterator(configDir()), fs::directory_iterator()), 1);
  // The store works again once the fault is gone.
  ASSERT_TRUE(addDownloadHistory(fileSystem_, "second/", longPath).has_value());
  EXPECT_EQ(entries().size(), 2u);
}

// The last_used text names the local wall-clock time and the zone's offset,
// and both together must give back the instant of the recording.
TEST_F(HistoryStoreTest, LastUsedIsLocalTimeWithOffset) {
  struct Case {
    // POSIX counts the offset in TZ westward, so the sign is the opposite of the one in the stamp:
    // "<+0530>-5:30" is 5:30 ahead of UTC and gives "+05:30".
    const char* tz;
    const char* wantSuffix;
  };
  // The C library of Windows reads TZ once per process and knows no offsets
  // in "<+0530>" form: there, the machine's own zone only (any suffix).
  const Case cases[] = {
#ifdef _WIN32
      {nullptr, nullptr},
#else
      {"UTC0", "Z"},
      {"<+0530>-5:30", "+05:30"},
      {"<-0330>3:30", "-03:30"},
      {"<+14>-14", "+14:00"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz != nullptr ? c.tz : "the machine's zone");
    // Lives for one round, so each case's zone ends before the next begins. With no zone given the
    // environment is left alone.
    std::optional<ScopedEnv> tz;
    if (c.tz != nullptr) tz.emplace("TZ", c.tz);
    const std::time_t before = std::time(nullptr);
    ASSERT_TRUE(addDownloadHistory(fileSystem_, "t/", "/x").has_value());
    const std::time_t after = std::time(nullptr);
    // Each round records the same source, which updates entry 0 in place, so this is the stamp
    // just written.
    const std::string stamp = entries().at(0).LastUsed;

    std::smatch m;
    // Groups 1 to 6 are date and time, 7 the whole zone, 8 its sign, and 9 and 10 the hours and
    // minutes of the offset. With "Z" the groups 8 to 10 stay unmatched.
    ASSERT_TRUE(std::regex_match(
        stamp, m,
        std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|([+-])(\d\d):(\d\d)))")))
        << stamp;
    if (c.wantSuffix != nullptr) {
      EXPECT_EQ(m[7].str(), c.wantSuffix);
    }
    const auto num = [&](int i) { return std::stoi(m[i].str()); };
    using namespace std::chrono;
    const sys_days day{year(num(1)) / month(static_cast<unsigned>(num(2))) /
                       std::chrono::day(static_cast<unsigned>(num(3)))};
    // The fields are first counted as if they were UTC: days since 1970 times 86400, plus the
    // seconds of the day.
    int64_t instant = day.time_since_epoch().count() * int64_t{86400} + num(4) * 3600 +
                      num(5) * 60 + num(6);
    if (m[8].matched) {
      const int64_t offset = num(9) * 3600 + num(10) * 60;
      // Local time ahead of UTC is later on the clock, so a positive offset is taken off and a
      // negative one added: 09:30:05+08:00 is 01:30:05 UTC, and "-03:30" adds 12600 seconds.
      instant += m[8].str() == "+" ? -offset : offset;
    }
    // Both bounds are inclusive, because the stamp holds whole seconds and the recording often
    // falls in the same second as the two clock readings.
    EXPECT_GE(instant, static_cast<int64_t>(before));
    EXPECT_LE(instant, static_cast<int64_t>(after));
  }
}

}  // namespace
}  // namespace varnok::history
