#include "storage/work_files.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/filesystem.h"

#include "test_support.h"

namespace varnok::storage {
namespace {

namespace fs = std::filesystem;

std::vector<oss::ObjectSummary> objects(const std::vector<std::string>& keys) {
  std::vector<oss::ObjectSummary> out;
  for (const std::string& key : keys) out.push_back({key, 1, "", ""});
  return out;
}

TEST(PlanFiles, TakesTheObjectsTheUserChoseAndLeavesOutUnsafeOnes) {
  using std::string_literals::operator""s;
  struct Case {
    const char* name;
    std::string prefix;
    std::vector<std::string> keys;
    std::vector<std::string> wantPaths;
    std::vector<std::string> wantNotices;
  };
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
    std::vector<std::string> paths;
    for (const PlannedFile& planned : plan.files) paths.push_back(planned.localPath);
    EXPECT_EQ(paths, c.wantPaths);
    std::vector<std::string> notices;
    for (const auto& [key, why] : plan.leftOut) {
      notices.push_back((why == LeftOut::UnsafePath
                             ? "Skipping unsafe object key: "
                             : "Skipping object key with the local path of another: ") +
                        key + "\n");
    }
    EXPECT_EQ(notices, c.wantNotices);
  }
}

TEST(WorkPath, KeepsTheKnownNameWhereNoListedObjectOwnsIt) {
  struct Case {
    const char* name;
    std::set<std::string> listed;
    const char* want;
  };
  const Case cases[] = {
      {"free", {"/dl/x"}, "/dl/x.temp"},
      {"an object owns the name", {"/dl/x", "/dl/x.temp"}, "/dl/x.1.temp"},
      {"an object owns the record's name", {"/dl/x", "/dl/x.temp.vvcp"}, "/dl/x.1.temp"},
      {"objects own the first two",
       {"/dl/x", "/dl/x.temp", "/dl/x.1.temp.vvcp"},
       "/dl/x.2.temp"},
      {"an object elsewhere", {"/dl/x", "/dl/sub/x.temp"}, "/dl/x.temp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(workPathFor("/dl/x", c.listed), c.want);
  }
}

TEST(UnstorableReason, NamesThePathThatCanNeverHoldTheFile) {
  const fs::path dir = varnok::test::freshTempDir("varnok-work");
  fs::create_directories(dir / "folder" / "inside");
  std::string longPath = dir.string();
  while (longPath.size() < PATH_MAX) longPath += "/" + std::string(200, 'p');
  struct Case {
    const char* name;
    std::string local;
    const char* wantText;  // nullptr: storable
  };
  const Case cases[] = {
      {"free", (dir / "x").string(), nullptr},
      {"a file already there", (dir / "x").string(), nullptr},
      {"a folder there", (dir / "folder").string(), ": a folder stands where the file must be stored"},
      {"a name longer than the system allows", (dir / std::string(NAME_MAX + 1, 'n')).string(),
       ": the name is too long for this system"},
      {"a path longer than the system allows", longPath, ": the name is too long for this system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reason = unstorableReason(platform::defaultFileSystem(), c.local, c.local + ".temp");
    if (c.wantText == nullptr) {
      EXPECT_FALSE(reason) << reason->message();
      continue;
    }
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->message(), c.local + c.wantText);
    EXPECT_EQ(reason->kind(), ErrorKind::LocalIO);
  }
  // A name that fits whose temporary file's name does not.
  const std::string edge = (dir / std::string(NAME_MAX - 2, 'e')).string();
  auto reason = unstorableReason(platform::defaultFileSystem(), edge, edge + ".temp");
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->message(), edge + ".temp: the name is too long for this system");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace varnok::storage
