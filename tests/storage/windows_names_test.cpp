#include "storage/windows_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace varnok::storage {
namespace {

struct NameCase {
  const char* name;
  std::string key;
  std::string want;
};

TEST(WindowsNames, MapsWhatWindowsCannotHold) {
  const std::vector<NameCase> cases = {
      {"plain names stay", "data/2024/report.csv", "data/2024/report.csv"},
      {"unicode stays", "数据/报告 ✅.csv", "数据/报告 ✅.csv"},
      {"each forbidden character", "a<b>c:d\"e|f?g*h", "a%3Cb%3Ec%3Ad%22e%7Cf%3Fg%2Ah"},
      {"backslash is no separator", "a\\..\\..\\evil", "a%5C..%5C..%5Cevil"},
      {"drive letter", "C:/Windows/x", "C%3A/Windows/x"},
      {"control characters", std::string("a\x01" "b\tc\x1f", 6), "a%01b%09c%1F"},
      {"percent before hex digits", "100%25.txt", "100%2525.txt"},
      {"lone percent stays", "50% off.txt", "50% off.txt"},
      {"percent before one hex digit", "a%4", "a%4"},
      {"device name", "CON", "CO%4E"},
      {"device name any case with extension", "dir/nul.tar.gz", "dir/nu%6C.tar.gz"},
      {"device name as a folder", "aux/readme", "au%78/readme"},
      {"numbered device names", "COM1/lpt9.txt", "COM%31/lpt%39.txt"},
      {"device name followed by blanks", "prn .txt", "pr%6E .txt"},
      {"superscript device digit", "com\xC2\xB9.log", "com%C2%B9.log"},
      {"console devices", "CONIN$/conout$", "CONIN%24/conout%24"},
      {"not device names", "COM0/COM10/console/LPT", "COM0/COM10/console/LPT"},
      {"trailing dot", "dir./file.", "dir%2E/file%2E"},
      {"trailing blank", "dir /file ", "dir%20/file%20"},
      {"only the last trailing dot", "file..", "file.%2E"},
      {"dot elements are left to the containment rule", "./a/../b", "./a/../b"},
      {"empty elements stay", "a//b/", "a//b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsLocalPath(c.key), c.want);
    EXPECT_EQ(originalKeyPath(c.want), c.key);
  }
}

// Different keys must never share a local name: the mapping is undone
// exactly, also for keys that look like the mapping's own output.
TEST(WindowsNames, DifferentKeysGetDifferentNames) {
  const std::vector<std::string> keys = {
      "a:b",   "a%3Ab", "a%3ab", "a%253Ab", "CON",  "CO%4E", "CO%254E", "file.",
      "file%2E", "file%252E", "x\\y", "x%5Cy", "%",  "%%",   "%%41",    "a%4",
  };
  std::set<std::string> names;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    std::string local = windowsLocalPath(key);
    EXPECT_TRUE(names.insert(local).second) << local;
    EXPECT_EQ(originalKeyPath(local), key);
    // Mapping is stable: a mapped name needs no second mapping.
    EXPECT_EQ(windowsLocalPath(local).find_first_of("<>:\"|?*\\"), std::string::npos);
  }
}

TEST(WindowsNames, CaseInsensitiveClaims) {
  struct Step {
    const char* path;
    bool want;
  };
  const Step steps[] = {
      {"Data/Report.csv", true},  {"data/report.CSV", false}, {"data/report.csv", false},
      {"Data/Report2.csv", true}, {"ÄRGER/Été.txt", true},    {"ärger/été.TXT", false},
      {"Ωmega/Щука", true},       {"ωMEGA/щука", false},      {"數據/a", true},
  };
  CaseInsensitivePaths paths;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(paths.claim(s.path), s.want);
  }
}

}  // namespace
}  // namespace varnok::storage
