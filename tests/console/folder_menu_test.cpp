/*
 * Compares the complete menu text for a folder level with what the user should see. Folders come
 * first and files continue the same numbering, in whichever language is set at the time of the
 * call.
 */
#include "console/folder_menu.h"

#include <gtest/gtest.h>

#include <string>

#include "i18n/translations.h"

namespace varnok::console {
namespace {

using storage::FolderListing;
using storage::ListedFile;

TEST(FolderMenuTest, NumbersFoldersThenFilesInTheCurrentLanguage) {
  // The last file has an empty name, which leaves two blanks before its size. 1536 bytes is 1.5
  // times 1024, hence 1.50 KB.
  const FolderListing level{{"data/2024/", "data/reports/"},
                            {ListedFile{"data/empty.txt", "empty.txt", 0},
                             ListedFile{"data/中文 文件.txt", "中文 文件.txt", 6},
                             ListedFile{"data/🚀 launch+plan.txt", "🚀 launch+plan.txt", 1536},
                             ListedFile{"data/", "", 7}}};
  struct Case {
    const char* language;
    FolderListing listing;
    std::string want;
  };
  const Case cases[] = {
      {"en", level,
       "The following folders and files are available in your account:\n"
       "[1] 📁 data/2024/\n"
       "[2] 📁 data/reports/\n"
       "[3] 📄 empty.txt (0.00 B)\n"
       "[4] 📄 中文 文件.txt (6.00 B)\n"
       "[5] 📄 🚀 launch+plan.txt (1.50 KB)\n"
       "[6] 📄  (7.00 B)\n"},
      {"zh", FolderListing{{}, {ListedFile{"data/x.txt", "x.txt", 3}}},
       "您的账户中有以下文件夹和文件：\n[1] 📄 x.txt (3.00 B)\n"},
      {"en", FolderListing{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    i18n::SetLanguage(c.language);
    std::string want = c.want;
    // An empty want stands for the empty account, whose two lines are looked up after the language
    // is set.
    if (want.empty()) want = i18n::T("available_folders") + "\n" + i18n::T("empty_account") + "\n";
    EXPECT_EQ(folderMenu(c.listing), want);
  }
  // The language is global state, so it is put back for the tests that follow.
  i18n::SetLanguage("en");
}

}  // namespace
}  // namespace varnok::console
