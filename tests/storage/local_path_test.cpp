/*
 * Checks how object keys and a typed folder name turn into local paths, using string work only,
 * with no file touched. A key loses its prefix, is cleaned and is joined to the download folder,
 * or yields nothing when the result would leave that folder, name a folder or fall in
 * ".checkpoint". A typed answer loses one pair of quotes and comes back with either no refusal or
 * a message key. Rules that differ between systems are passed in as NameRules, so both sets are
 * tested on whichever system runs the tests.
 */
#include "storage/local_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace varnok::storage {
namespace {

TEST(LocalPath, MapsKeysIntoTheDownloadFolderOrLeavesThemOut) {
  struct Case {
    const char* name;
    const char* prefix;
    const char* key;
    std::optional<std::string> want;  // nullopt: the key is left out
  };
  // The steps run in order: cut the prefix if the key begins with it, drop one leading slash,
  // clean dots and slashes, then judge the result. "data//etc/passwd" under "data" leaves
  // "//etc/passwd", then "/etc/passwd", which is still absolute and is left out. Judging after
  // cleaning is what lets "a/../b.txt" through and stops "x/../.checkpoint/y". A key equal to the
  // prefix would leave nothing, so its last segment is used instead.
  const Case cases[] = {
      {"nested key below a folder prefix", "data/2024/", "data/2024/a/b.txt", "/dl/a/b.txt"},
      {"prefix without trailing slash", "data/2024", "data/2024/a.txt", "/dl/a.txt"},
      {"sibling sharing the prefix text", "data/2024", "data/2024-old/b.txt", "/dl/-old/b.txt"},
      {"empty prefix keeps the whole key", "", "x/y.txt", "/dl/x/y.txt"},
      {"key outside the prefix keeps the whole key", "other/", "data/z.txt", "/dl/data/z.txt"},
      {"one leading slash is dropped", "", "/etc/passwd", "/dl/etc/passwd"},
      {"a second leading slash makes it absolute", "", "//etc/passwd", std::nullopt},
      {"absolute after the prefix", "data", "data//etc/passwd", std::nullopt},
      {"dot segments and doubled slashes are cleaned", "", "a/./b//c.txt", "/dl/a/b/c.txt"},
      {"dot-dot that stays inside", "", "a/../b.txt", "/dl/b.txt"},
      {"dot-dot at the start", "", "../x", std::nullopt},
      {"dot-dot past the prefix", "data/", "data/../../etc/passwd", std::nullopt},
      {"dot-dot after a folder", "", "a/../../x", std::nullopt},
      {"dot-dot alone", "", "..", std::nullopt},
      {"names the download folder itself", "", "a/..", std::nullopt},
      {"names a folder", "", "a/b/.", std::nullopt},
      {"inside the checkpoint folder", "", ".checkpoint/rec", std::nullopt},
      {"the checkpoint folder reached through dot-dot", "", "x/../.checkpoint/y", std::nullopt},
      {"the checkpoint folder through a dot", "", "./.checkpoint/y", std::nullopt},
      {"a checkpoint name deeper down is an ordinary folder", "", "a/.checkpoint/x",
       "/dl/a/.checkpoint/x"},
      {"chosen file lands under its own name", "data/sub/readme.txt", "data/sub/readme.txt",
       "/dl/readme.txt"},
      {"chosen file at the top level", "readme.txt", "readme.txt", "/dl/readme.txt"},
      {"chosen file named like the checkpoint folder", "data/.checkpoint", "data/.checkpoint",
       std::nullopt},
      {"chosen file named dot-dot", "data/..", "data/..", std::nullopt},
      {"empty key", "", "", std::nullopt},
      {"Chinese and emoji bytes are kept", "", "报告/🚀 plan+1.txt", "/dl/报告/🚀 plan+1.txt"},
      {"chosen Chinese file", "数据/中文 文件.txt", "数据/中文 文件.txt", "/dl/中文 文件.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules argument is left at its default here; the next test names both sets explicitly.
    EXPECT_EQ(localPathFor("/dl", c.prefix, c.key), c.want);
  }
}

// The checkpoint folder, removed at the end of the task, is ".checkpoint"
// in any letter case on Windows.
TEST(LocalPath, KeysMeetTheCheckpointFolderAsTheSystemComparesNames) {
  struct Case {
    const char* prefix;
    const char* key;
    std::optional<std::string> wantWindows;
    std::optional<std::string> wantPosix;
  };
  // The name has to match as a whole and as the first segment of the cleaned path.
  // "d/x/../.checkPoint/b" under "d/" cleans to ".checkPoint/b" and is caught on Windows, whereas
  // ".checkpoints" and "a/.Checkpoint" are ordinary names under both rule sets.
  const Case cases[] = {
      {"", ".Checkpoint/b.txt", std::nullopt, "/dl/.Checkpoint/b.txt"},
      {"", ".CHECKPOINT/b.txt", std::nullopt, "/dl/.CHECKPOINT/b.txt"},
      {"d/", "d/x/../.checkPoint/b", std::nullopt, "/dl/.checkPoint/b"},
      {"d/.CheckPoint", "d/.CheckPoint", std::nullopt, "/dl/.CheckPoint"},
      {"", ".checkpoints/b.txt", "/dl/.checkpoints/b.txt", "/dl/.checkpoints/b.txt"},
      {"", "a/.Checkpoint/b.txt", "/dl/a/.Checkpoint/b.txt", "/dl/a/.Checkpoint/b.txt"},
      // Windows drops a trailing dot or blank; the key keeps it as "%2E" or
      // "%20", so it is another name.
      {"", ".Checkpoint./b", "/dl/.Checkpoint%2E/b", "/dl/.Checkpoint./b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Reduces the result to its path, keeping "left out" as nullopt, so one comparison covers both
    // outcomes.
    auto path = [&](NameRules rules) -> std::optional<std::string> {
      auto local = localPathFor("/dl", c.prefix, c.key, rules);
      if (!local) return std::nullopt;
      return local->path;
    };
    EXPECT_EQ(path(NameRules::Windows), c.wantWindows);
    EXPECT_EQ(path(NameRules::Posix), c.wantPosix);
  }
}

// The cleaned folder is returned even when it is refused, so each case checks folder and refusal
// separately. Only the refusal may depend on the rules. Control characters, NUL and invalid UTF-8
// are refused under both sets; reserved characters and device names only under Windows.
TEST(FolderAnswer, RemovesQuotesAndRefusesWhatTheSystemCannotName) {
  using std::string_literals::operator""s;
  // A null refusal means the answer is accepted.
  constexpr const char* kOk = nullptr;
  struct Case {
    const char* name;
    // A std::string and not a const char*, because the NUL cases need the "s" suffix to keep the
    // bytes after the NUL.
    std::string answer;
    std::string wantFolder;
    const char* wantWindows;  // refusal under the Windows rules
    const char* wantPosix;
  };
  // Quotes go only as a pair around the whole answer, and only once: two pairs around x leave one
  // pair, and a lone quote stays. What is left is then judged, so a remaining quote is refused on
  // Windows. When several refusals apply the order matters: "a?" followed by a control character
  // reports the control character. A colon passes only directly after a leading drive letter, so
  // "C:data" is accepted and "1:\x" is not. Device names count in any segment, any letter case and
  // with an extension, but "COM10" is not one.
  const Case cases[] = {
      {"Copy as path", R"("C:\users\me\My Downloads")", R"(C:\users\me\My Downloads)", kOk, kOk},
      {"dragged in on Linux", "\"/home/me/My Downloads\"", "/home/me/My Downloads", kOk, kOk},
      {"no quotes", "downloads", "downloads", kOk, kOk},
      {"quotes only", "\"\"", "", kOk, kOk},
      {"one pair only", "\"\"x\"\"", "\"x\"", "download_dir_windows_character", kOk},
      {"a lone quote", "\"", "\"", "download_dir_windows_character", kOk},
      {"an opening quote only", "\"C:\\x", "\"C:\\x", "download_dir_windows_character", kOk},
      {"quotes inside stay", "a\"b\"", "a\"b\"", "download_dir_windows_character", kOk},
      {"single quotes are names", "'x'", "'x'", kOk, kOk},
      {"drive letter", "d:\\data", "d:\\data", kOk, kOk},
      {"drive-relative", "C:data", "C:data", kOk, kOk},
      {"UNC share", "\\\\server\\share\\x", "\\\\server\\share\\x", kOk, kOk},
      {"colon after a digit", "1:\\x", "1:\\x", "download_dir_windows_character", kOk},
      {"colon later on", "C:\\a:b", "C:\\a:b", "download_dir_windows_character", kOk},
      {"a bare letter", "C", "C", kOk, kOk},
      {"the device namespace", "\\\\?\\C:\\x", "\\\\?\\C:\\x", "download_dir_windows_character", kOk},
      {"less than", "a<b", "a<b", "download_dir_windows_character", kOk},
      {"greater than", "a>b", "a>b", "download_dir_windows_character", kOk},
      {"bar", "a|b", "a|b", "download_dir_windows_character", kOk},
      {"question mark", "a?b", "a?b", "download_dir_windows_character", kOk},
      {"star", "*", "*", "download_dir_windows_character", kOk},
      {"tab", "a\tb", "a\tb", "download_dir_control_character", "download_dir_control_character"},
      {"arrow key", "out\x1B[D", "out\x1B[D", "download_dir_control_character",
       "download_dir_control_character"},
      {"Backspace", "out\x7F", "out\x7F", "download_dir_control_character",
       "download_dir_control_character"},
      {"C1 control", "a\xC2\x85" "b", "a\xC2\x85" "b", "download_dir_control_character",
       "download_dir_control_character"},
      {"control character before a Windows one", "a?\x01", "a?\x01",
       "download_dir_control_character", "download_dir_control_character"},
      {"NUL", "keep\0x"s, "keep\0x"s, "download_dir_has_nul", "download_dir_has_nul"},
      {"NUL inside quotes", "\"keep\0x\""s, "keep\0x"s, "download_dir_has_nul",
       "download_dir_has_nul"},
      {"not UTF-8", "caf\xE9", "caf\xE9", "download_dir_not_utf8", "download_dir_not_utf8"},
      {"Chinese", "\"D:\\下载 数据\"", "D:\\下载 数据", kOk, kOk},
      {"a device alone", "con", "con", "download_dir_device_name", kOk},
      {"a device at the end", "C:\\users\\me\\NUL", "C:\\users\\me\\NUL",
       "download_dir_device_name", kOk},
      {"a device on the way", "COM1\\x", "COM1\\x", "download_dir_device_name", kOk},
      {"a device with an extension, slashes", "d:/data/aux.txt/x", "d:/data/aux.txt/x",
       "download_dir_device_name", kOk},
      {"a device followed by blanks", "lpt9 ", "lpt9 ", "download_dir_device_name", kOk},
      {"longer names are names", "console\\COM10\\nul1", "console\\COM10\\nul1", kOk, kOk},
  };
  // Building a std::string from a null pointer is undefined, so null gets a text of its own.
  // Comparing strings also avoids comparing the addresses of two equal literals.
  auto show = [](const char* key) { return std::string(key == nullptr ? "(none)" : key); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (NameRules rules : {NameRules::Windows, NameRules::Posix}) {
      const FolderAnswer answer = cleanFolderAnswer(c.answer, rules);
      // Checked under both rule sets against one expected value: removing quotes does not depend
      // on the system.
      EXPECT_EQ(answer.folder, c.wantFolder);
      EXPECT_EQ(show(answer.refusal),
                show(rules == NameRules::Windows ? c.wantWindows : c.wantPosix));
    }
  }
}

TEST(LocalPath, DownloadFolderIsCleanedAndMayBeRelative) {
  struct Case {
    const char* folder;
    const char* want;
  };
  // The folder is cleaned like a key, so "downloads//x/.." shrinks to "downloads". Unlike a key it
  // may begin with ".." or be absolute, since the user chooses it.
  const Case cases[] = {
      {"downloads", "downloads/a/b.txt"},
      {"./downloads/", "downloads/a/b.txt"},
      {"downloads//x/..", "downloads/a/b.txt"},
      {"../up", "../up/a/b.txt"},
      {"/abs/dl/", "/abs/dl/a/b.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(localPathFor(c.folder, "p/", "p/a/b.txt"), std::optional<std::string>(c.want));
  }
  EXPECT_EQ(joinPath("downloads", ".checkpoint"), "downloads/.checkpoint");
  EXPECT_EQ(parentPath("downloads/a/b.txt"), "downloads/a");
  // A path without a folder part has "." as its parent, which a caller can use as a folder where
  // an empty string would not do.
  EXPECT_EQ(parentPath("b.txt"), ".");
}

}  // namespace
}  // namespace varnok::storage
