// The connection and its numbered folder menu, against the emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/cout_capture.h"
#include "i18n/translations.h"
#include "storage/connection.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

class ListFoldersTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    i18n::SetLanguage("en");
  }
  void TearDown() override {
    i18n::SetLanguage("en");
    StorageTest::TearDown();
  }

  Result<std::vector<std::string>> list(const std::string& prefix) {
    console::CoutCapture capture;
    Result<std::vector<std::string>> result = connection_->listFolders(prefix);
    output_ = capture.text();
    return result;
  }

  // List requests the emulator saw, in order.
  std::vector<oss_emulator::LoggedRequest> listRequests() const {
    std::vector<oss_emulator::LoggedRequest> lists;
    for (const auto& r : emulator_->requests()) {
      if (r.method == "GET" && r.key.empty()) lists.push_back(r);
    }
    return lists;
  }

  static std::string heading() { return i18n::T("available_folders") + "\n"; }
};

TEST_F(ListFoldersTest, NewConnectionHoldsBucketAndSendsNothing) {
  auto connection = newOSSDownloader("cn-hangzhou", "id", "secret", "some-bucket");
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(connection->client, nullptr);
  EXPECT_EQ(connection->bucket, "some-bucket");
  EXPECT_EQ(connection->stats, nullptr);
  // Even a name the service would refuse is only reported by the first request.
  auto odd = newOSSDownloader("cn-hangzhou", "id", "secret", "Not A Bucket!");
  EXPECT_EQ(odd->bucket, "Not A Bucket!");
  EXPECT_TRUE(emulator_->requests().empty());
}

TEST_F(ListFoldersTest, PrintsTheNumberedMenuOfOneLevel) {
  put("data/2024/a.txt", "a");
  put("data/reports/x.csv", "x");
  put("data/marker/", "");                  // a folder with only its marker
  put("data/", "");                         // the listed folder's own marker
  put("data/readme.txt", "read me");        // 7 bytes
  put("data/empty.txt", "");
  put("data/中文 文件.txt", "你好");         // 6 bytes
  put("data/🚀 launch+plan.txt", std::string(1536, 'e'));
  put("top.txt", "top");
  put("data-old/b.txt", "b");

  struct Case {
    const char* name;
    const char* prefix;
    std::string lines;  // after the heading
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"folder prefix: folders first, then files by relative name",
       "data/",
       "[1] 📁 data/2024/\n"
       "[2] 📁 data/marker/\n"
       "[3] 📁 data/reports/\n"
       "[4] 📄 empty.txt (0.00 B)\n"
       "[5] 📄 readme.txt (7.00 B)\n"
       "[6] 📄 中文 文件.txt (6.00 B)\n"
       "[7] 📄 🚀 launch+plan.txt (1.50 KB)\n",
       {"data/2024/", "data/marker/", "data/reports/", "data/empty.txt", "data/readme.txt",
        "data/中文 文件.txt", "data/🚀 launch+plan.txt"}},
      {"empty prefix lists the top level",
       "",
       "[1] 📁 data-old/\n"
       "[2] 📁 data/\n"
       "[3] 📄 top.txt (3.00 B)\n",
       {"data-old/", "data/", "top.txt"}},
      {"prefix without trailing slash: siblings, file name cut",
       "data/re",
       "[1] 📁 data/reports/\n"
       "[2] 📄 adme.txt (7.00 B)\n",
       {"data/reports/", "data/readme.txt"}},
      {"key equal to the prefix has an empty relative name",
       "data/readme.txt",
       "[1] 📄  (7.00 B)\n",
       {"data/readme.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto entries = list(c.prefix);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_EQ(output_, heading() + c.lines);
    EXPECT_EQ(*entries, c.entries);
  }
}

TEST_F(ListFoldersTest, EmptyLevelPrintsTheEmptyLine) {
  put("data/marker/", "");
  put("data/x.txt", "x");
  for (const char* prefix : {"nothing/", "data/marker/", "data/y"}) {
    SCOPED_TRACE(prefix);
    auto entries = list(prefix);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(output_, heading() + i18n::T("empty_account") + "\n");
  }
}

TEST_F(ListFoldersTest, MenuTextFollowsTheLanguage) {
  put("data/x.txt", "xyz");
  i18n::SetLanguage("zh");
  auto entries = list("data/");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // The heading is looked up when printed; the entry formats are the same in
  // both languages.
  EXPECT_EQ(output_, "您的账户中有以下文件夹和文件：\n[1] 📄 x.txt (3.00 B)\n");
}

TEST_F(ListFoldersTest, ProbesWithOneEntryThenListsWithTheDelimiter) {
  put("data/a/1.txt", "1");
  put("data/b.txt", "b");
  auto entries = list("data/");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  const auto lists = listRequests();
  ASSERT_EQ(lists.size(), 2u);
  for (const auto& r : lists) {
    EXPECT_NE(r.query.find("list-type=2"), std::string::npos) << r.query;
    EXPECT_NE(r.query.find("delimiter=%2F"), std::string::npos) << r.query;
    EXPECT_NE(r.query.find("prefix=data%2F"), std::string::npos) << r.query;
  }
  EXPECT_NE(lists[0].query.find("max-keys=1&"), std::string::npos) << lists[0].query;
  EXPECT_NE(lists[1].query.find("max-keys=1000&"), std::string::npos) << lists[1].query;
}

// 2,500 entries alternate between folders and files, so each page of 1,000
// holds both kinds and the level takes three pages.
class ManyPagesTest : public ListFoldersTest {
 protected:
  static constexpr int kEntries = 2500;

  void SetUp() override {
    ListFoldersTest::SetUp();
    for (int i = 0; i < kEntries; ++i) {
      if (i % 2 == 0) {
        put(name(i) + "/inner.txt", "x");
      } else {
        put(name(i), "yy");
      }
    }
  }

  // "lvl/k0042" for 42.
  static std::string name(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "k%04d", i);
    return std::string("lvl/") + text;
  }
};

TEST_F(ManyPagesTest, FoldersOfAllPagesComeBeforeFilesWithoutAGap) {
  auto entries = list("lvl/");
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  std::string want = heading();
  std::vector<std::string> wantEntries;
  int number = 1;
  for (int i = 0; i < kEntries; i += 2) {
    want += "[" + std::to_string(number++) + "] 📁 " + name(i) + "/\n";
    wantEntries.push_back(name(i) + "/");
  }
  for (int i = 1; i < kEntries; i += 2) {
    want += "[" + std::to_string(number++) + "] 📄 " + name(i).substr(4) + " (2.00 B)\n";
    wantEntries.push_back(name(i));
  }
  EXPECT_EQ(output_, want);
  EXPECT_EQ(*entries, wantEntries);
  // The probe, then three pages of up to 1,000; the later ones carry the
  // continuation token.
  const auto lists = listRequests();
  ASSERT_EQ(lists.size(), 4u);
  for (size_t i = 1; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(lists[i].query.find("max-keys=1000&"), std::string::npos) << lists[i].query;
    EXPECT_EQ(lists[i].query.find("continuation-token=") != std::string::npos, i > 1) << lists[i].query;
  }
}

TEST_F(ManyPagesTest, TheDownloadTaskListsInPagesOfAThousand) {
  // Every object is already there with its size, so the task lists, skips
  // them all and fetches nothing.
  for (int i = 0; i < kEntries; ++i) {
    if (i % 2 == 0) {
      writeFile(local(name(i).substr(4) + "/inner.txt"), "x");
    } else {
      writeFile(local(name(i).substr(4)), "yy");
    }
  }
  emulator_->clearRequests();
  auto result = download("lvl/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("Total 2500 files (Completed: 2500, Pending: 0)"), std::string::npos);
  const auto requests = emulator_->requests();
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& query = requests[i].query;
    EXPECT_EQ(requests[i].key, "") << "only listings";
    EXPECT_NE(query.find("max-keys=1000&"), std::string::npos) << query;
    EXPECT_EQ(query.find("delimiter"), std::string::npos) << query;
    EXPECT_EQ(query.find("continuation-token=") != std::string::npos, i > 0) << query;
  }
}

TEST_F(ManyPagesTest, AFailingPagePrintsNothingAndReturnsTheClientError) {
  emulator_->failListingPage(2, -1);
  auto entries = list("lvl/");
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(output_, "");
  const std::string text = entries.error().message();
  EXPECT_FALSE(text.starts_with("failed to access OSS path")) << text;
  EXPECT_NE(text.find("InternalError"), std::string::npos) << text;
}

TEST_F(ListFoldersTest, FailingProbePrintsNothing) {
  put("data/x.txt", "x");
  struct Case {
    const char* name;
    std::string secret;
    std::string bucket;
    const char* code;  // expected in the service's error text
  };
  const Case cases[] = {
      {"wrong secret", "WrongSecretWrongSecretWrong123", kBucket, "SignatureDoesNotMatch"},
      {"missing bucket", options_.accessKeySecret, "no-such-bucket", "NoSuchBucket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_->clearRequests();
    connection_ = connect(c.secret, c.bucket);
    auto entries = list("data/");
    ASSERT_FALSE(entries.has_value());
    const std::string text = entries.error().message();
    EXPECT_TRUE(text.starts_with("failed to access OSS path: ")) << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    EXPECT_EQ(output_, "");
    // No full listing follows a failed probe.
    EXPECT_EQ(listRequests().size(), 1u);
  }
}

}  // namespace
}  // namespace varnok::storage
