/*
 * Checks the steps that decide where downloaded objects go on disk. planFiles turns a prefix and a
 * list of keys into local paths and keeps the keys it left out with the reason; reportPlanNotices
 * prints those and the renamed keys. The plan's set of local names then goes to workPathFor, which
 * picks a temporary name that no listed object owns. unstorableReason finally tells whether the
 * system can hold a path and its temporary file at all. Name rules are passed in, so the Windows
 * rules are tested on other systems too.
 */
#include "storage/work_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "console/task_screen.h"
#include "platform/filesystem.h"

#include "test_support.h"

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;

// Only the key differs between the objects; the remaining fields are the same for all of them.
std::vector<oss::ObjectSummary> objects(const std::vector<std::string>& keys) {
  std::vector<oss::ObjectSummary> out;
  for (const std::string& key : keys) out.push_back({key, 1, "", ""});
  return out;
}

// Local paths with "/" as the separator whatever the system joins them with
// (a "\\" of a key is never a separator: the Windows rules map it).
std::vector<std::string> slashPaths(const FilePlan& plan) {
  std::vector<std::string> paths;
  for (const PlannedFile& planned : plan.files) {
    std::string path = planned.localPath;
    if (hostNameRules() == NameRules::Windows) std::replace(path.begin(), path.end(), '\\', '/');
    paths.push_back(path);
  }
  return paths;
}

// A prefix equal to a key takes that object alone, so "c5/a.txt" does not bring in "c5/a.txt.bak".
// Otherwise the prefix is cut off as plain text, even inside a name: "c5/a" leaves ".txt" of
// "c5/a.txt" and "/b" of "c5/a/b". The key "c5/", equal to its folder prefix, is dropped without a
// notice and does not count as a chosen file.
TEST(PlanFiles, TakesTheObjectsTheUserChoseAndLeavesOutUnsafeOnes) {
  using std::string_literals::operator""s;
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::string> keys;
    std::vector<std::string> wantPaths;
    std::vector<std::string> wantNotices;
  };
  // Keys with a NUL byte need the s suffix: as a plain literal they would end at the NUL, and the
  // unsafe part would never reach planFiles.
  const Case cases[] = {
      {"a chosen file takes that object only",
       "c5/a.txt",
       {"c5/a.txt", "c5/a.txt.bak", "c5/a.txt.d/in", "c5/a.txtx"},
       {"/dl/a.txt"},
       {}},
      {"a prefix naming no object takes everything under it",
       "c5/a",
       {"c5/a.txt", "c5/a/b"},
       {"/dl/.txt", "/dl/b"},
       {}},
      {"a folder prefix takes everything", "c5/", {"c5/", "c5/a", "c5/b/c"}, {"/dl/a", "/dl/b/c"}, {}},
      {"two keys coming to one local file",
       "",
       {"x", "/x"},
       {"/dl/x"},
       {"Skipping object key with the local path of another: /x\n"}},
      {"a key holding a NUL byte",
       "d/",
       {"d/keep\0/../../x"s, "d/ok"},
       {"/dl/ok"},
       {"Skipping unsafe object key: d/keep\0/../../x\n"s}},
      {"a chosen file holding a NUL byte", "d/a\0b"s, {"d/a\0b"s}, {},
       {"Skipping unsafe object key: d/a\0b\n"s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilePlan plan = planFiles("/dl", c.prefix, objects(c.keys));
    EXPECT_EQ(slashPaths(plan), c.wantPaths);
    std::vector<std::string> notices;
    // The plan holds only key and reason, so the text is put together here; it also makes a failed
    // comparison readable.
    for (const auto& [key, why] : plan.leftOut) {
      notices.push_back((why == LeftOut::UnsafePath
                             ? "Skipping unsafe object key: "
                             : "Skipping object key with the local path of another: ") +
                        key + "\n");
    }
    EXPECT_EQ(notices, c.wantNotices);
  }
}

// The Windows rules are pure code: they are checked on every system, and
// the notices through the console's task screen.
TEST(PlanFiles, WindowsRulesRenameKeysAndKeepCaseVariantsApart) {
  // Chosen so that the rules meet: the first two differ only in case, and "q?" maps to "q%3F",
  // which is itself the next key. That one becomes "q%253F", so both files are kept.
  const std::vector<std::string> keys = {
      "Report.csv", "report.CSV", "con.txt", "a:b", "C:/x", "dir\\..\\..\\x",
      "sub/Name.",  "q?",         "q%3F",    "plain/ok.txt"};
  struct Case {
    const char* name;
    NameRules rules;
    std::vector<std::string> wantPaths;
    std::string wantNotices;
  };
  // Keys left out are reported before the renamed ones, and within each group the order of the
  // listing is kept. Under the Windows rules the first of two case variants wins, so "report.CSV"
  // is the one skipped.
  const Case cases[] = {
      {"Windows",
       NameRules::Windows,
       {"/dl/Report.csv", "/dl/co%6E.txt", "/dl/a%3Ab", "/dl/C%3A/x", "/dl/dir%5C..%5C..%5Cx",
        "/dl/sub/Name%2E", "/dl/q%3F", "/dl/q%253F", "/dl/plain/ok.txt"},
       "Skipping object key with the local path of another: report.CSV\n"
       "Renamed object key for Windows: con.txt -> /dl/co%6E.txt\n"
       "Renamed object key for Windows: a:b -> /dl/a%3Ab\n"
       "Renamed object key for Windows: C:/x -> /dl/C%3A/x\n"
       "Renamed object key for Windows: dir\\..\\..\\x -> /dl/dir%5C..%5C..%5Cx\n"
       "Renamed object key for Windows: sub/Name. -> /dl/sub/Name%2E\n"
       "Renamed object key for Windows: q? -> /dl/q%3F\n"
       "Renamed object key for Windows: q%3F -> /dl/q%253F\n"},
      {"POSIX: case variants are two files, no key is renamed",
       NameRules::Posix,
       {"/dl/Report.csv", "/dl/report.CSV", "/dl/con.txt", "/dl/a:b", "/dl/C:/x",
        "/dl/dir\\..\\..\\x", "/dl/sub/Name.", "/dl/q?", "/dl/q%3F", "/dl/plain/ok.txt"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A POSIX plan on Windows would join with "\\" and read "\\" as a separator.
    if (c.rules == NameRules::Posix && hostNameRules() == NameRules::Windows) continue;
    FilePlan plan = planFiles("/dl", "", objects(keys), c.rules);
    std::vector<std::string> paths;
    for (const PlannedFile& planned : plan.files) paths.push_back(planned.localPath);
    if (c.rules == NameRules::Windows) paths = slashPaths(plan);
    EXPECT_EQ(paths, c.wantPaths);
    std::ostringstream out;
    // The screen writes into a string stream, so the notices can be compared as text.
    console::TaskScreen screen(nullptr, out, [] { return std::chrono::steady_clock::now(); });
    reportPlanNotices(plan, screen);
    std::string notices = out.str();
    if (hostNameRules() == NameRules::Windows) {
      std::replace(notices.begin(), notices.end(), '\\', '/');
    }
    // The wanted text gets the same replacement as the output, because the backslashes inside the
    // key "dir\\..\\..\\x" are turned as well and the two would no longer agree.
    std::string want = c.wantNotices;
    if (hostNameRules() == NameRules::Windows) std::replace(want.begin(), want.end(), '\\', '/');
    EXPECT_EQ(notices, want);
  }
}

// Keys whose local names NTFS takes for one file: under the Windows rules
// the second of each pair is left out instead of overwriting the first.
TEST(PlanFiles, WindowsRulesTakeNamesOfOneFileOnce) {
  struct Case {
    const char* first;
    const char* second;
    bool sameFile;
  };
  // The last four pairs look alike or are related by case, yet must stay two files: leaving one
  // out would lose an object that has a name of its own.
  const Case cases[] = {
      {"Report.csv", "report.CSV", true},
      {"Ā.txt", "ā.txt", true},
      {"Ա/x", "ա/x", true},
      {"Ａ", "ａ", true},
      {"dir/Ωmega", "DIR/ωMEGA", true},
      {"ı", "I", false},
      {"ſ", "S", false},
      {"𐐨", "𐐀", false},
      {"ß", "SS", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    FilePlan plan = planFiles("/dl", "", objects({c.first, c.second}), NameRules::Windows);
    EXPECT_EQ(plan.files.size(), c.sameFile ? 1u : 2u);
    EXPECT_EQ(plan.leftOut.size(), c.sameFile ? 1u : 0u);
    // A failed EXPECT_EQ does not end the test, so the list is checked again before its first
    // element is read.
    if (c.sameFile && !plan.leftOut.empty()) {
      EXPECT_EQ(plan.leftOut[0], std::make_pair(std::string(c.second), LeftOut::SameLocalPath));
    }
  }
}

// Candidates are tried in the order x.temp, x.1.temp, x.2.temp. One is refused when a listed
// object owns either the name itself or the name with ".vvcp" added, where the record of the
// partial download stands. In the fourth case x.temp is taken, x.1.temp falls because
// x.1.temp.vvcp is listed, and x.2.temp is free.
TEST(WorkPath, KeepsTheKnownNameWhereNoListedObjectOwnsIt) {
  struct Case {
    const char* name;
    NameRules rules;
    std::vector<std::string> listed;
    const char* want;
  };
  const Case cases[] = {
      {"free", NameRules::Posix, {"/dl/x"}, "/dl/x.temp"},
      {"an object owns the name", NameRules::Posix, {"/dl/x", "/dl/x.temp"}, "/dl/x.1.temp"},
      {"an object owns the record's name",
       NameRules::Posix,
       {"/dl/x", "/dl/x.temp.vvcp"},
       "/dl/x.1.temp"},
      {"objects own the first two",
       NameRules::Posix,
       {"/dl/x", "/dl/x.temp", "/dl/x.1.temp.vvcp"},
       "/dl/x.2.temp"},
      {"an object elsewhere", NameRules::Posix, {"/dl/x", "/dl/sub/x.temp"}, "/dl/x.temp"},
      {"another case is another file", NameRules::Posix, {"/dl/x", "/dl/X.TEMP"}, "/dl/x.temp"},
      // On NTFS "x.temp" is the downloaded "X.TEMP": the program would
      // write its partial file through it, or remove it.
      {"Windows: an object owns the name in another case",
       NameRules::Windows,
       {"/dl/x", "/dl/X.TEMP"},
       "/dl/x.1.temp"},
      {"Windows: the record's name in another case",
       NameRules::Windows,
       {"/dl/x", "/dl/X.Temp.VVCP", "/dl/x.1.TEMP"},
       "/dl/x.2.temp"},
      {"Windows: letters beyond ASCII",
       NameRules::Windows,
       {"/dl/ā", "/dl/Ā.TEMP"},
       "/dl/ā.1.temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The set is given the rules, so it decides whether "X.TEMP" and "x.temp" are one name;
    // workPathFor takes no rules of its own.
    LocalNames listed(c.rules);
    for (const std::string& path : c.listed) listed.add(path);
    // The first listed path is the file being downloaded; the others are its neighbours.
    EXPECT_EQ(workPathFor(c.listed.front(), listed), c.want);
  }
}

// The plan hands its local paths on to the work files: "f" beside "F.TEMP".
TEST(WorkPath, FollowsThePlansNameRules) {
  const struct {
    NameRules rules;
    const char* want;
  } cases[] = {{NameRules::Windows, "/dl/f.1.temp"}, {NameRules::Posix, "/dl/f.temp"}};
  for (const auto& c : cases) {
    if (c.rules == NameRules::Posix && hostNameRules() == NameRules::Windows) continue;
    FilePlan plan = planFiles("/dl", "", objects({"f", "F.TEMP"}), c.rules);
    // An ASSERT, because files[0] is read next. Both keys must be in the plan, or there would be
    // no name to avoid.
    ASSERT_EQ(plan.files.size(), 2u);
    std::string work = workPathFor(plan.files[0].localPath, plan.localPaths);
    // The plan joins with the system's separator, so the result is brought to "/" before it is
    // compared.
    std::replace(work.begin(), work.end(), '\\', '/');
    EXPECT_EQ(work, c.want);
  }
}

// The longest name of one element and of a whole path the system takes.
#ifdef _WIN32
constexpr size_t kNameMax = 255;     // UTF-16 units
constexpr size_t kPathMax = 32767;   // UTF-16 units of the "\\?\" form
#else
constexpr size_t kNameMax = NAME_MAX;
// PATH_MAX counts the terminating NUL, so a path of exactly this many bytes is already too long.
constexpr size_t kPathMax = PATH_MAX;
#endif

TEST(UnstorableReason, NamesThePathThatCanNeverHoldTheFile) {
  const fs::path dir = varnok::test::freshTempDir("varnok-work");
  fs::create_directories(dir / "folder" / "inside");
  // Grows by elements of 200 characters, each short enough as a name, until the whole reaches
  // kPathMax. Only the total length can then be the reason for the refusal.
  std::string longPath = dir.string();
  while (longPath.size() < kPathMax) longPath += "/" + std::string(200, 'p');
  // wantText is what follows the path in the message, so each case also checks that the message
  // opens with the path at fault.
  struct Case {
    const char* name;
    std::string local;
    const char* wantText;  // nullptr: storable
  };
  const Case cases[] = {
      {"free", (dir / "x").string(), nullptr},
      {"a file already there", (dir / "x").string(), nullptr},
      {"a folder there", (dir / "folder").string(), ": a folder stands where the file must be stored"},
      {"a name longer than the system allows", (dir / std::string(kNameMax + 1, 'n')).string(),
       ": the name is too long for this system"},
      {"a path longer than the system allows", longPath, ": the name is too long for this system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reason = unstorableReason(platform::defaultFileSystem(), c.local, c.local + ".temp");
    if (c.wantText == nullptr) {
      // The streamed part is evaluated only when the expectation fails, that is, when there is a
      // reason to read.
      EXPECT_FALSE(reason) << reason->message();
      continue;
    }
    // Without a reason the next lines would read an empty result, so the test has to stop here.
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message(), c.local + c.wantText);
    EXPECT_EQ(reason->kind(), ErrorKind::LocalIO);
  }
  // A name that fits whose temporary file's name does not.
  const std::string edge = (dir / std::string(kNameMax - 2, 'e')).string();
  // With a limit of 255 the name has 253 characters and fits, but ".temp" makes it 258. The
  // message must name the temporary path, since that is the one that cannot be created.
  auto reason = unstorableReason(platform::defaultFileSystem(), edge, edge + ".temp");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message(), edge + ".temp: the name is too long for this system");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnok::storage
