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
    EXPECT_EQ(localPathFor("/dl", c.prefix, c.key), c.want);
  }
}

TEST(LocalPath, DownloadFolderIsCleanedAndMayBeRelative) {
  struct Case {
    const char* folder;
    const char* want;
  };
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
  EXPECT_EQ(parentPath("b.txt"), ".");
}

}  // namespace
}  // namespace varnok::storage
