/*
 * Checks how object keys become names that Windows can store, and how such names are compared. The
 * mapping writes a troublesome byte as "%" and two hex digits, and the tests run it in both
 * directions, since originalKeyPath must give back the exact key. Case folding is tested apart
 * from the mapping, on pairs of names that must or must not fold alike. The UTF-8 decoder has its
 * own table of valid and malformed input.
 */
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

// In a device name the last character before the extension or blanks is escaped: "nul.tar.gz"
// becomes "nu%6C.tar.gz", as "l" is 0x6C. A "%" is escaped only where two hex digits follow,
// because only there could the way back take it for an escape: "100%25.txt" becomes
// "100%2525.txt", while "50% off.txt" stays.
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
  // The list holds chains in which one key is the mapped form of another: "a:b" gives "a%3Ab", and
  // the key "a%3Ab" gives "a%253Ab". In "%%41" only the second "%" stands before two hex digits.
  const std::vector<std::string> keys = {
      "a:b",   "a%3Ab", "a%3ab", "a%253Ab", "CON",  "CO%4E", "CO%254E", "file.",
      "file%2E", "file%252E", "x\\y", "x%5Cy", "%",  "%%",   "%%41",    "a%4",
  };
  std::set<std::string> names;
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    std::string local = windowsLocalPath(key);
    // insert reports false when the name is already in the set, that is, when two keys have come
    // to one local name.
    EXPECT_TRUE(names.insert(local).second) << local;
    EXPECT_EQ(originalKeyPath(local), key);
    // Mapping is stable: a mapped name needs no second mapping.
    EXPECT_EQ(windowsLocalPath(local).find_first_of("<>:\"|?*\\"), std::string::npos);
  }
}

// Names Windows takes for one file, and names that only look alike. The
// table of the system is asked on Windows, the built-in one elsewhere: both
// must give these answers.
TEST(WindowsNames, FoldsLetterCaseAsWindowsComparesNames) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool same;
  };
  // Folding may change the length in bytes: "ɐ" has two and "Ɐ" three. The overlong pair C1 A1
  // would decode to "a" in a careless decoder and then wrongly equal "A".
  const Case cases[] = {
      {"ASCII", "Data/Report.csv", "data/report.CSV", true},
      {"Latin-1", "ÄRGER/Été.txt", "ärger/été.TXT", true},
      {"Latin Extended-A", "Ā", "ā", true},
      {"y with diaeresis across blocks", "ÿ", "Ÿ", true},
      {"Greek and Cyrillic", "Ωmega/Щука", "ωMEGA/щука", true},
      {"Armenian", "Ա", "ա", true},
      {"full-width Latin", "Ａ", "ａ", true},
      {"circled letters", "Ⓐ", "ⓐ", true},
      {"turned a changes its UTF-8 length", "ɐ", "Ɐ", true},
      {"dotless i is not I", "ı", "I", false},
      {"dotted I is not i", "İ", "i", false},
      {"long s is not S", "ſ", "S", false},
      {"micro sign is not mu", "µ", "Μ", false},
      {"final sigma is not sigma", "ς", "Σ", false},
      {"title-case digraph", "ǅ", "Ǆ", false},
      {"sharp s is not SS", "ß", "SS", false},
      {"beyond the BMP nothing is folded", "𐐨", "𐐀", false},
      {"Chinese", "數據", "数据", false},
      {"bytes that are not UTF-8 stay apart", "\xC4", "\xC4\x81", false},
      {"an overlong form is no letter", "\xC1\xA1", "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(foldNameCase(c.a) == foldNameCase(c.b), c.same)
        << testing::PrintToString(foldNameCase(c.a)) << " "
        << testing::PrintToString(foldNameCase(c.b));
  }
  // Folding goes to upper case, one character for one: "ß" stays because its capital form "SS"
  // would be two letters.
  EXPECT_EQ(foldNameCase("straße/ǉ.txt"), "STRAßE/Ǉ.TXT");
  // Malformed bytes pass through unchanged, here a lone FF and a character cut after two of its
  // three bytes, while the letters around them are still folded.
  EXPECT_EQ(foldNameCase("a\xFF" "b\xE4\xB8"), "A\xFF" "B\xE4\xB8");
}

TEST(WindowsNames, DecodesOneUtf8Character) {
  struct Case {
    std::string text;
    char32_t codePoint;
    size_t length;  // 0: not valid
  };
  // The refused forms lie just past a limit: ED A0 80 would be U+D800, the first surrogate, and F4
  // 90 80 80 would be U+110000, one above the highest code point.
  const Case cases[] = {
      {"a", U'a', 1},
      {"é", U'é', 2},
      {"数", U'数', 3},
      {"🚀", U'🚀', 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0, 0},                // a continuation byte alone
      {"\xC3", 0, 0},                // cut short
      {"\xC3(", 0, 0},               // no continuation byte
      {"\xC0\xAF", 0, 0},           // overlong "/"
      {"\xE0\x80\xAF", 0, 0},       // overlong "/"
      {"\xED\xA0\x80", 0, 0},       // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},   // beyond U+10FFFF
      {"\xF8\x88\x80\x80\x80", 0, 0},  // five bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const Utf8Char ch = utf8CharAt(c.text, 0);
    EXPECT_EQ(ch.length, c.length);
    // For malformed input only the length 0 is promised; the code point is not compared.
    if (c.length != 0) {
      EXPECT_EQ(ch.codePoint, c.codePoint);
    }
  }
}

}  // namespace
}  // namespace varnok::storage
