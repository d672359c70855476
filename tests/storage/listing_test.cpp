// The connection and its folder listing, against the emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/filesystem.h"
#include "storage/connection.h"
#include "storage/storage_fixture.h"

namespace varnok::storage {
namespace {

// Shared base for the listing tests. Tests put objects into the emulator, list through the
// fixture's connection_, then compare both the returned listing and the request log. Replacing
// connection_ inside a test redirects list() as well, which the failing-access test relies on.
class ListFoldersTest : public StorageTest {
 protected:
  // Passes a context that is never cancelled, so a test that needs an interrupt has to call
  // listFolders itself with its own context.
  Result<FolderListing> list(const std::string& prefix) {
    return connection_->listFolders(CancelContext::never(), prefix);
  }

  // "name size" per file, for comparing a listing's files at a glance.
  static std::vector<std::string> files(const FolderListing& listing) {
    std::vector<std::string> all;
    // A 7-byte "readme.txt" becomes "readme.txt 7". A file whose relative name is empty still
    // shows up, as " 7" with its leading blank.
    for (const ListedFile& f : listing.files) all.push_back(f.name + " " + std::to_string(f.size));
    return all;
  }

  // List requests the emulator saw, in order.
  std::vector<oss_emulator::LoggedRequest> listRequests() const {
    std::vector<oss_emulator::LoggedRequest> lists;
    for (const auto& r : emulator_->requests()) {
      // A listing addresses the bucket and so has an empty key, while a GET for an object carries
      // one. The method check keeps other bucket-level requests out of the count.
      if (r.method == "GET" && r.key.empty()) lists.push_back(r);
    }
    return lists;
  }

};

TEST_F(ListFoldersTest, NewConnectionHoldsBucketAndSendsNothing) {
  auto connection = newOSSDownloader("cn-hangzhou", "id", "secret", "some-bucket",
                                     platform::defaultFileSystem());
  // ASSERT rather than EXPECT, because the lines below dereference the pointer.
  ASSERT_NE(connection, nullptr);
  EXPECT_NE(connection->client, nullptr);
  EXPECT_EQ(connection->bucket, "some-bucket");
  EXPECT_EQ(connection->stats, nullptr);
  // Even a name the service would refuse is only reported by the first request.
  auto odd = newOSSDownloader("cn-hangzhou", "id", "secret", "Not A Bucket!",
                              platform::defaultFileSystem());
  EXPECT_EQ(odd->bucket, "Not A Bucket!");
  EXPECT_TRUE(emulator_->requests().empty());
}

TEST_F(ListFoldersTest, ListsOneLevelFoldersBeforeFiles) {
  put("data/2024/a.txt", "a");
  put("data/reports/x.csv", "x");
  put("data/marker/", "");                  // a folder with only its marker
  put("data/", "");                         // the listed folder's own marker
  put("data/readme.txt", "read me");        // 7 bytes
  put("data/empty.txt", "");
  put("data/中文 文件.txt", "你好");         // 6 bytes
  // The name mixes an emoji, a blank and a plus sign, so it comes back intact only if the key
  // survives encoding and decoding on the way.
  put("data/🚀 launch+plan.txt", std::string(1536, 'e'));
  put("top.txt", "top");
  // "data-old/" shares the text "data" but not "data/", so it must be missing from the listing of
  // "data/" and present at the top level.
  put("data-old/b.txt", "b");

  struct Case {
    const char* name;
    const char* prefix;
    std::vector<std::string> folders;
    std::vector<std::string> files;  // relative name and size
    std::vector<std::string> entries;
  };
  // Order is by bytes, not by alphabet: "data-old/" precedes "data/" because '-' (0x2D) is below
  // '/' (0x2F), and the Chinese name (first byte 0xE4) precedes the emoji one (0xF0). Relative
  // names are the key minus the prefix text, so "data/readme.txt" under "data/re" leaves
  // "adme.txt".
  const Case cases[] = {
      {"folder prefix: folders first, then files by relative name",
       "data/",
       {"data/2024/", "data/marker/", "data/reports/"},
       {"empty.txt 0", "readme.txt 7", "中文 文件.txt 6", "🚀 launch+plan.txt 1536"},
       {"data/2024/", "data/marker/", "data/reports/", "data/empty.txt", "data/readme.txt",
        "data/中文 文件.txt", "data/🚀 launch+plan.txt"}},
      {"empty prefix lists the top level",
       "",
       {"data-old/", "data/"},
       {"top.txt 3"},
       {"data-old/", "data/", "top.txt"}},
      {"prefix without trailing slash: siblings, file name cut",
       "data/re",
       {"data/reports/"},
       {"adme.txt 7"},
       {"data/reports/", "data/readme.txt"}},
      {"key equal to the prefix has an empty relative name",
       "data/readme.txt",
       {},
       {" 7"},
       {"data/readme.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listing = list(c.prefix);
    // A failed ASSERT leaves the whole test, not just this round of the loop, so listing is not
    // dereferenced when it holds an error.
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_EQ(listing->folders, c.folders);
    EXPECT_EQ(files(*listing), c.files);
    // entries() joins the two kinds, folders first, and gives full keys again where files holds
    // relative names.
    EXPECT_EQ(listing->entries(), c.entries);
  }
}

TEST_F(ListFoldersTest, AnEmptyLevelListsNothing) {
  put("data/marker/", "");
  put("data/x.txt", "x");
  // Three ways to be empty: no key under the folder, a folder holding nothing but its own marker,
  // and a partial name that no key begins with. None of them is an error.
  for (const char* prefix : {"nothing/", "data/marker/", "data/y"}) {
    SCOPED_TRACE(prefix);
    auto listing = list(prefix);
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_TRUE(listing->empty());
    EXPECT_TRUE(listing->entries().empty());
  }
}

TEST_F(ListFoldersTest, ListsWithTheDelimiterInOneRequestPerPage) {
  put("data/a/1.txt", "1");
  put("data/b.txt", "b");
  auto listing = list("data/");
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  const auto lists = listRequests();
  // The count is asserted before lists[0] is read, and it also rules out a separate probe of the
  // bucket or prefix ahead of the page.
  ASSERT_EQ(lists.size(), 1u) << "no request besides the page";
  EXPECT_NE(lists[0].query.find("list-type=2"), std::string::npos) << lists[0].query;
  EXPECT_NE(lists[0].query.find("delimiter=%2F"), std::string::npos) << lists[0].query;
  EXPECT_NE(lists[0].query.find("prefix=data%2F"), std::string::npos) << lists[0].query;
  // The closing "&" pins the whole number: without it "max-keys=10000" would match too. It also
  // means the test expects another parameter to follow this one.
  EXPECT_NE(lists[0].query.find("max-keys=1000&"), std::string::npos) << lists[0].query;
}

// 2,500 entries alternate between folders and files, so each page of 1,000
// holds both kinds and the level takes three pages.
class ManyPagesTest : public ListFoldersTest {
 protected:
  // 2,500 splits into pages of 1,000, 1,000 and 500. Changing it changes the page counts and the
  // "Total 2500 files" text expected below.
  static constexpr int kEntries = 2500;

  void SetUp() override {
    // This override hides the base set-up, so it has to be called explicitly, and before the first
    // put.
    ListFoldersTest::SetUp();
    for (int i = 0; i < kEntries; ++i) {
      if (i % 2 == 0) {
        // An even entry gets a key one level deeper, which a listing with the delimiter folds into
        // the folder "lvl/k0000/". An odd entry is a 2-byte file directly in the level.
        put(name(i) + "/inner.txt", "x");
      } else {
        put(name(i), "yy");
      }
    }
  }

  // "lvl/k0042" for 42.
  static std::string name(int i) {
    char text[16];
    // Zero padding to four digits makes byte order equal to number order, which the expected lists
    // built by counting depend on. It holds up to 9999; "k", four digits and the terminator take 6
    // of the 16 bytes.
    std::snprintf(text, sizeof text, "k%04d", i);
    return std::string("lvl/") + text;
  }
};

TEST_F(ManyPagesTest, FoldersOfAllPagesComeBeforeFilesWithoutAGap) {
  auto listing = list("lvl/");
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  std::vector<std::string> wantFolders;
  std::vector<std::string> wantFiles;
  for (int i = 0; i < kEntries; i += 2) wantFolders.push_back(name(i) + "/");
  // substr(4) cuts "lvl/", so entry 1 is expected as "k0001 2". Folders keep their full prefix,
  // hence no cut in the line above.
  for (int i = 1; i < kEntries; i += 2) wantFiles.push_back(name(i).substr(4) + " 2");
  EXPECT_EQ(listing->folders, wantFolders);
  EXPECT_EQ(files(*listing), wantFiles);
  // Three pages of up to 1,000 and no request besides; the later ones carry
  // the continuation token.
  const auto lists = listRequests();
  ASSERT_EQ(lists.size(), 3u);
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(lists[i].query.find("max-keys=1000&"), std::string::npos) << lists[i].query;
    // Comparing two truth values checks both directions: the first page must not carry a token and
    // the later pages must.
    EXPECT_EQ(lists[i].query.find("continuation-token=") != std::string::npos, i > 0) << lists[i].query;
  }
}

TEST_F(ManyPagesTest, TheDownloadTaskListsInPagesOfAThousand) {
  // Every object is already there with its size, so the task lists, skips
  // them all and fetches nothing.
  for (int i = 0; i < kEntries; ++i) {
    if (i % 2 == 0) {
      // The sizes have to equal the stored ones, 1 byte here and 2 below; a different size would
      // make the file pending and cause a fetch.
      writeFile(local(name(i).substr(4) + "/inner.txt"), "x");
    } else {
      writeFile(local(name(i).substr(4)), "yy");
    }
  }
  // Clears the log so that the count below covers the download alone.
  emulator_->clearRequests();
  auto result = download("lvl/");
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(output_.find("Total 2500 files (Completed: 2500, Pending: 0)"), std::string::npos);
  const auto requests = emulator_->requests();
  // Counts the full log instead of listRequests(), so a fetch or a metadata request for an object
  // would fail the test too.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& query = requests[i].query;
    EXPECT_EQ(requests[i].key, "") << "only listings";
    EXPECT_NE(query.find("max-keys=1000&"), std::string::npos) << query;
    // Without a delimiter the service returns the nested keys themselves. Each entry has one key,
    // so the 2,500 keys again fill three pages.
    EXPECT_EQ(query.find("delimiter"), std::string::npos) << query;
    EXPECT_EQ(query.find("continuation-token=") != std::string::npos, i > 0) << query;
  }
}

TEST_F(ManyPagesTest, AFailingPageReturnsTheClientError) {
  // Page 1 succeeds and page 2 fails, so the result must be an error and not the first thousand
  // entries.
  emulator_->failListingPage(2, -1);
  auto listing = list("lvl/");
  ASSERT_FALSE(listing.has_value());
  const std::string text = listing.error().message();
  // The access wording belongs to a failed first page. Once a page has arrived, access has been
  // shown to work, and the client's error is passed on without that prefix.
  EXPECT_FALSE(text.starts_with("failed to access OSS path")) << text;
  EXPECT_NE(text.find("InternalError"), std::string::npos) << text;
}

TEST_F(ListFoldersTest, AFailingFirstPageNamesTheAccessAndStopsThere) {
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
    // Swaps the fixture's connection for one with this case's secret and bucket; list() below then
    // uses it.
    connection_ = connect(c.secret, c.bucket);
    auto listing = list("data/");
    ASSERT_FALSE(listing.has_value());
    const std::string text = listing.error().message();
    EXPECT_TRUE(text.starts_with("failed to access OSS path: ")) << text;
    EXPECT_NE(text.find(c.code), std::string::npos) << text;
    // Error text may reach a screen or a log, so the secret must not appear in it, whether it is
    // the wrong one or the configured one.
    EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    // Nothing follows a failed first page.
    EXPECT_EQ(listRequests().size(), 1u);
  }
}

// A throttled listing pauses for seconds between its requests; an interrupt
// ends it with the cancellation error itself, not a failed access.
TEST_F(ListFoldersTest, AnInterruptEndsTheListingWithTheCancellation) {
  put("data/x.txt", "x");
  emulator_->slowDownListings(1000);
  CancelContext ctx;
  // Cancelled before the call, so the listing must notice it ahead of its first request. The empty
  // request log below proves that, and the test does not sit through a pause.
  ctx.cancel();
  auto listing = connection_->listFolders(ctx, "data/");
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(isCancelled(listing.error())) << listing.error().message();
  EXPECT_TRUE(listRequests().empty());
}

}  // namespace
}  // namespace varnok::storage
