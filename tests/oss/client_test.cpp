/*
 * Runs the object storage client against an emulator on loopback and checks both what the client
 * returns and which requests it sent. The fixture starts a fresh emulator per test; a test
 * typically puts objects straight into it, may set a fault, calls the client and then reads the
 * emulator's request log. Retry pauses go to a sleeper that records them, so retry tests neither
 * wait nor guess at timing. Two transports defined here replace or wrap the real one where a test
 * needs scripted listing pages or a count of body bytes. Faults, the log and the recorded pauses
 * live in the fixture, so table-driven tests reset or replace what they depend on between rows.
 */
#include "oss/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "oss/crc64.h"
#include "oss/signer.h"
#include "platform/http_transport.h"
#include "oss_emulator/emulator.h"

#include "test_support.h"

namespace varnok::oss {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// SetUp creates this bucket as a folder below the emulator's root. The name is also spelled out in
// an expected error text in HoldsNoBodyPastItsBound, so the two must change together.
constexpr char kBucket[] = "deliveries";

using varnok::test::pattern;

// An empty part is found in any text, so a row that expects a failure needs a non-empty fragment
// to prove anything.
bool containsText(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One emulator per test, serving a temporary folder on loopback.
class ClientTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so tests may use the endpoint
  // without checking that the emulator came up.
  void SetUp() override {
    root_ = varnok::test::freshTempDir("varnok-client");
    fs::create_directories(root_ / kBucket);
    // The options have to be complete before the emulator is built from them; config() later takes
    // region and credentials from the same object, so client and emulator agree.
    options_.rootDir = root_.string();
    emulator_ = std::make_unique<oss_emulator::Emulator>(options_);
    ASSERT_TRUE(emulator_->start());
  }

  // The emulator stops first so that it is not serving files while they are removed. The
  // error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    emulator_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Settings that match the running emulator; a test changes single fields of the returned copy to
  // provoke an error. Usable only after SetUp, since the endpoint comes from the emulator. The
  // sleeper holds a pointer to the fixture, so a client built from this must not outlive the test.
  ClientConfig config() const {
    ClientConfig c{options_.region, "http://" + emulator_->endpoint(), options_.accessKeyId,
                   options_.accessKeySecret};
    c.stallTimeout = milliseconds(5000);
    // Pauses are recorded, not waited for.
    c.sleeper = [this](const CancelContext& ctx, milliseconds pause) {
      // The sleeper runs on whichever thread uses the client, hence the lock. Its answer is
      // whether the context is cancelled, so a recorded pause still reports an interrupt although
      // no time passes.
      std::scoped_lock lock(pausesMutex_);
      pauses_.push_back(pause);
      return ctx.cancelled();
    };
    return c;
  }

  // Hands out a copy taken under the lock, so a test can compare it at leisure.
  std::vector<milliseconds> pauses() const {
    std::scoped_lock lock(pausesMutex_);
    return pauses_;
  }

  // Fetches into a string; the error when the call fails.
  static Result<std::string> fetch(const Client& client, const std::string& key,
                                   const GetOptions& options, ObjectMeta* meta = nullptr) {
    // Bytes gathered before a failure are dropped with the body: the caller gets either the
    // complete object or the error. Tests that care about a partial body call getObject
    // themselves. The metadata is written on success only.
    std::string body;
    auto got = client.getObject(kBucket, key, options, [&](const char* d, size_t n) {
      body.append(d, n);
      return true;
    }, CancelContext::never());
    if (!got) return std::unexpected(got.error());
    if (meta != nullptr) *meta = *got;
    return body;
  }

  // One request for `key` by `method`: "GET", "HEAD", or "LIST" for a listing
  // with `key` as its prefix. The error when it fails; GET body bytes are
  // counted into `received`.
  static std::optional<Error> request(const Client& client, std::string_view method,
                                      const std::string& key, const GetOptions& options = {},
                                      size_t* received = nullptr) {
    // For LIST and HEAD neither the options nor the received counter plays a part. Any other
    // method string ends up as a GET, so a misspelt name in a table would quietly test the wrong
    // call.
    if (method == "LIST") {
      auto page = client.listObjectsV2(ListRequest{kBucket, key, "", 0, ""}, CancelContext::never());
      if (!page) return page.error();
    } else if (method == "HEAD") {
      auto meta = client.headObject(kBucket, key, CancelContext::never());
      if (!meta) return meta.error();
    } else {
      auto got = client.getObject(kBucket, key, options, [&](const char*, size_t n) {
        if (received != nullptr) *received += n;
        return true;
      }, CancelContext::never());
      if (!got) return got.error();
    }
    return std::nullopt;
  }

  // Counts over the log since it was last cleared, matching method and key exactly. Loops over
  // several cases therefore clear the log before each call, or earlier rows would be counted too.
  int countRequests(const std::string& method, const std::string& key) const {
    auto log = emulator_->requests();
    return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const auto& r) {
      return r.method == method && r.key == key;
    }));
  }

  fs::path root_;
  oss_emulator::EmulatorOptions options_;
  // Held by pointer because the emulator can be built only once SetUp has filled in the root
  // folder.
  std::unique_ptr<oss_emulator::Emulator> emulator_;
  // Mutable, like the pauses below, because the sleeper made in the const config() writes to them
  // through a const fixture.
  mutable std::mutex pausesMutex_;
  mutable std::vector<milliseconds> pauses_;  // guarded by pausesMutex_
};

// Walks the same eight keys through the paginator under different prefixes, delimiters and page
// sizes, and collects what all pages hand out.
TEST_F(ClientTest, ListsEveryPageWithDecodedNames) {
  // Keys that only survive if both the request and the url-encoded answer
  // are encoded and decoded correctly.
  const std::vector<std::string> keys = {
      "a b/c+d.txt", "plain.txt", "100%?#~.csv", "\xE4\xBA\xA4\xE4\xBB\x98/x y.csv",
      "dir/a.bin",   "dir/sub/b.bin", "dir/sub/c.bin", "tab\tkey",
  };
  // Each object holds the single byte "v", which is why every listed size is compared with 1
  // below.
  for (const auto& k : keys) emulator_->putObject(kBucket, k, "v");

  struct Case {
    const char* name;
    std::string prefix;
    std::string delimiter;
    int maxKeys;
    std::vector<std::string> wantPrefixes;
    std::vector<std::string> wantKeys;
  };
  // Expected names stand in byte order: digits before letters, and the names starting with byte E4
  // after all ASCII ones. With a delimiter, names are cut at the first "/" after the prefix:
  // prefix "dir" turns "dir/a.bin" and "dir/sub/b.bin" into the one common prefix "dir/" and
  // leaves no keys, while "dir/" yields "dir/sub/" and the key "dir/a.bin".
  const std::vector<Case> cases = {
      {"whole bucket in pages of two", "", "", 2, {},
       {"100%?#~.csv", "a b/c+d.txt", "dir/a.bin", "dir/sub/b.bin", "dir/sub/c.bin",
        "plain.txt", "tab\tkey", "\xE4\xBA\xA4\xE4\xBB\x98/x y.csv"}},
      {"top level with delimiter", "", "/", 2,
       {"a b/", "dir/", "\xE4\xBA\xA4\xE4\xBB\x98/"}, {"100%?#~.csv", "plain.txt", "tab\tkey"}},
      {"folder level", "dir/", "/", 0, {"dir/sub/"}, {"dir/a.bin"}},
      {"prefix without slash", "dir", "/", 1, {"dir/"}, {}},
      {"odd prefix", "a b/", "/", 0, {}, {"a b/c+d.txt"}},
      {"non-ASCII prefix", "\xE4\xBA\xA4", "", 0, {}, {"\xE4\xBA\xA4\xE4\xBB\x98/x y.csv"}},
      {"nothing there", "zzz/", "/", 0, {}, {}},
  };
  Client client(config());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new paginator per row, as it carries the position within one listing. The token field
    // starts empty, which asks for the first page.
    ListPaginator pages(client, ListRequest{kBucket, c.prefix, c.delimiter, c.maxKeys, ""});
    std::vector<std::string> gotPrefixes, gotKeys;
    int pageCount = 0;
    while (pages.hasNext()) {
      auto page = pages.next(CancelContext::never());
      ASSERT_TRUE(page.has_value()) << page.error().message();
      // A stop for a paginator that never finishes; fifty is far above what eight keys can need.
      ASSERT_LT(++pageCount, 50) << "the page loop does not end";
      for (const auto& p : page->commonPrefixes) gotPrefixes.push_back(p);
      for (const auto& o : page->contents) {
        gotKeys.push_back(o.key);
        EXPECT_EQ(o.size, 1);
        EXPECT_FALSE(o.etag.empty());
      }
    }
    // Prefixes and keys interleave in one sorted sequence; compare each set in order.
    EXPECT_EQ(gotPrefixes, c.wantPrefixes);
    EXPECT_EQ(gotKeys, c.wantKeys);
    // Only the first row meets this condition. Eight keys at two a page make exactly four pages,
    // so a full last page must not be followed by an empty fifth one.
    if (c.maxKeys == 2 && c.prefix.empty() && c.delimiter.empty()) {
      EXPECT_EQ(pageCount, 4);
    }
  }
}

// The same objects are reached with the bucket in the path and with the bucket in the host name.
// The key mixes a space, a slash, a plus, a percent sign and non-ASCII bytes, so the request goes
// through only if the encoding in the URL and in the signature agree.
TEST_F(ClientTest, SignsAlikeInBothAddressingStyles) {
  const std::string key = "x y/+%\xE6\x8A\xA5.csv";
  emulator_->putObject(kBucket, key, "content");
  struct Case {
    const char* name;
    std::string endpoint;
  };
  // *.localhost names reach loopback without a resolver; they are not an IP
  // literal or "localhost" itself, so the bucket goes into the host name.
  const std::vector<Case> cases = {
      {"path style", "http://127.0.0.1:" + std::to_string(emulator_->port())},
      {"virtual-hosted", "http://emu.localhost:" + std::to_string(emulator_->port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // curl resolves *.localhost itself; WinHTTP asks the resolver, which
    // does not know the name.
    if (test::kWindows && c.endpoint.find(".localhost") != std::string::npos) continue;
    // Cleared per row so that the log below holds just the listing and the HEAD of this addressing
    // style.
    emulator_->clearRequests();
    ClientConfig cfg = config();
    cfg.endpoint = c.endpoint;
    Client client(cfg);
    // The prefix contains a space too, so query parameters are put to the same test as the object
    // path.
    auto page = client.listObjectsV2(ListRequest{kBucket, "x y/", "/", 0, ""},
                                     CancelContext::never());
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->contents.size(), 1u);
    EXPECT_EQ(page->contents[0].key, key);
    auto meta = client.headObject(kBucket, key, CancelContext::never());
    ASSERT_TRUE(meta.has_value()) << meta.error().message();
    // Seven is the length of "content".
    EXPECT_EQ(meta->size, 7);
    auto log = emulator_->requests();
    // Must be fatal, since the entries are read by index: first the listing, then the HEAD. The
    // bucket found in each entry shows that the emulator took both styles to the same place.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].bucket, kBucket);
    EXPECT_EQ(log[1].bucket, kBucket);
    EXPECT_EQ(log[1].key, key);
  }
}

TEST_F(ClientTest, HeadReportsMetadata) {
  const std::string content = pattern(10000);
  emulator_->putObject(kBucket, "data/file 1.bin", content);
  Client client(config());
  auto meta = client.headObject(kBucket, "data/file 1.bin", CancelContext::never());
  ASSERT_TRUE(meta.has_value()) << meta.error().message();
  EXPECT_EQ(meta->size, 10000);
  // The ETag keeps its surrounding quotes. Other tests pass it back as the If-Match value just as
  // it came, so stripping the quotes here would change what they send.
  EXPECT_TRUE(meta->etag.size() > 2 && meta->etag.front() == '"' && meta->etag.back() == '"')
      << meta->etag;
  EXPECT_TRUE(containsText(meta->lastModified, "GMT")) << meta->lastModified;
  ASSERT_TRUE(meta->crc64.has_value());
  // The checksum reported by the service has to equal one computed locally over the same bytes,
  // starting from 0.
  EXPECT_EQ(*meta->crc64, crc64(0, content));

  // With the checksum left out of the answer the field must be empty rather than 0, because 0 is a
  // value a checksum could have.
  oss_emulator::Fault noCrc;
  noCrc.key = "data/file 1.bin";
  noCrc.omitCrc = true;
  emulator_->setFault(noCrc);
  auto without = client.headObject(kBucket, "data/file 1.bin", CancelContext::never());
  ASSERT_TRUE(without.has_value()) << without.error().message();
  EXPECT_FALSE(without->crc64.has_value());
}

TEST_F(ClientTest, GetsRangesAndWholeObjects) {
  const std::string content = pattern(5000);
  emulator_->putObject(kBucket, "k", content);
  emulator_->putObject(kBucket, "empty", "");
  Client client(config());
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::pair<int64_t, int64_t>> range;
    std::string want;
  };
  // Both ends of a range are inclusive, so 1000-2999 is 2000 bytes and 0-0 is one. An end past the
  // object is cut back: 4000-9999 of 5000 bytes gives the last 1000. The empty object is fetched
  // without a range, since it has no byte a range could name.
  const std::vector<Case> cases = {
      {"whole object", "k", std::nullopt, content},
      {"first byte", "k", std::make_pair(0, 0), content.substr(0, 1)},
      {"middle", "k", std::make_pair(1000, 2999), content.substr(1000, 2000)},
      {"last byte", "k", std::make_pair(4999, 4999), content.substr(4999)},
      {"end past the object is clipped", "k", std::make_pair(4000, 9999), content.substr(4000)},
      {"empty object", "empty", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetOptions options;
    options.range = c.range;
    ObjectMeta meta;
    auto body = fetch(client, c.key, options, &meta);
    ASSERT_TRUE(body.has_value()) << body.error().message();
    // Compared inside EXPECT_TRUE so that a mismatch prints a length and not thousands of bytes.
    EXPECT_TRUE(*body == c.want) << "got " << body->size() << " bytes";
    // A ranged answer must still report the size of the object, 5000 here even when a single byte
    // was fetched.
    EXPECT_EQ(meta.size, static_cast<int64_t>(c.key == "k" ? content.size() : 0))
        << "size is the whole object's";
    EXPECT_FALSE(meta.etag.empty());
  }
  auto log = emulator_->requests();
  ASSERT_FALSE(log.empty());
  // Entry 1 belongs to the second row, "first byte", as each row sends one GET. A row inserted
  // ahead of it shifts this index.
  EXPECT_EQ(log[1].range, "bytes=0-0");
}

TEST_F(ClientTest, ServiceErrorsNameStatusCodeAndRequestId) {
  const std::string content = pattern(100);
  emulator_->putObject(kBucket, "k", content);
  // One working client and three that differ from it in a single setting, so each refusal can be
  // put down to that setting.
  Client good(config());
  ClientConfig wrongSecretConfig = config();
  wrongSecretConfig.accessKeySecret = "WrongSecretKey0123456789abcdef";
  Client wrongSecret(wrongSecretConfig);
  ClientConfig wrongRegionConfig = config();
  wrongRegionConfig.region = "cn-shanghai";
  Client wrongRegion(wrongRegionConfig);
  ClientConfig wrongKeyIdConfig = config();
  wrongKeyIdConfig.accessKeyId = "LTAI5tSomebodyElse000000";
  Client wrongKeyId(wrongKeyIdConfig);
  // Read from the emulator so that the row with the current ETag sends one that truly matches.
  const std::string etag = good.headObject(kBucket, "k", CancelContext::never())->etag;

  // This helper and the two after it reduce calls with different result types to a plain success
  // or error, so one table can hold them all.
  auto list = [](const Client& c, const std::string& bucket) -> Result<void> {
    auto page = c.listObjectsV2(ListRequest{bucket, "", "/", 1, ""}, CancelContext::never());
    if (!page) return std::unexpected(page.error());
    return {};
  };
  auto head = [](const Client& c, const std::string& key) -> Result<void> {
    auto meta = c.headObject(kBucket, key, CancelContext::never());
    if (!meta) return std::unexpected(meta.error());
    return {};
  };
  auto get = [](const Client& c, const std::string& key, GetOptions options) -> Result<void> {
    auto body = fetch(c, key, options);
    if (!body) return std::unexpected(body.error());
    return {};
  };
  // Well-formed, quotes included, but not the object's ETag: the request itself is valid and only
  // the condition fails.
  GetOptions staleEtag;
  staleEtag.ifMatch = "\"00000000000000000000000000000000\"";
  GetOptions currentEtag;
  currentEtag.ifMatch = etag;
  // Combined with a range, to show that the condition and the range work in one request.
  currentEtag.range = std::make_pair(0, 9);
  GetOptions pastEnd;
  // The object has 100 bytes at offsets 0 to 99, so 100 is the first offset outside it. A start
  // past the end is an error, unlike an end past it, which is clipped.
  pastEnd.range = std::make_pair(100, 200);

  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    std::vector<std::string> want;  // fragments of the error text; empty: success
  };
  // The calls capture the clients and options above by reference, so those must stay alive until
  // the loop has run.
  const std::vector<Case> cases = {
      {"wrong secret", [&] { return list(wrongSecret, kBucket); },
       {"oss: service error: status 403, SignatureDoesNotMatch: ", ", request id "}},
      {"wrong secret on HEAD (no body)", [&] { return head(wrongSecret, "k"); },
       {"status 403, SignatureDoesNotMatch", ", request id "}},
      {"wrong region", [&] { return list(wrongRegion, kBucket); }, {"status 403, AccessDenied"}},
      {"unknown key id", [&] { return list(wrongKeyId, kBucket); },
       {"status 403, InvalidAccessKeyId"}},
      {"missing bucket", [&] { return list(good, "no-such-bucket"); },
       {"status 404, NoSuchBucket: ", ", request id "}},
      {"missing key on HEAD", [&] { return head(good, "missing"); },
       {"status 404, NoSuchKey", ", request id "}},
      {"missing key on GET", [&] { return get(good, "missing", {}); },
       {"status 404, NoSuchKey: The specified key does not exist., request id "}},
      {"If-Match with a stale ETag", [&] { return get(good, "k", staleEtag); },
       {"status 412, PreconditionFailed"}},
      {"If-Match with the current ETag", [&] { return get(good, "k", currentEtag); }, {}},
      {"range starting past the end", [&] { return get(good, "k", pastEnd); },
       {"status 416, InvalidRange"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the expected fragments may be replaced for one platform. Whether the row
    // expects success is still decided by the table's own list.
    std::vector<std::string> want = c.want;
    // The answer to a HEAD carries its error document in a header of some
    // 1,500 bytes, which wine's WinHTTP does not hand over: there the error
    // names the status and the request id only.
    if (test::kWindows && std::string_view(c.name) == "wrong secret on HEAD (no body)") {
      want = {"status 403, ", ", request id "};
    }
    auto result = c.call();
    if (c.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value());
    const std::string& text = result.error().message();
    for (const auto& fragment : want) EXPECT_TRUE(containsText(text, fragment)) << text;
    // Error texts may end up in front of users, so none may carry either secret or a signature.
    // The "=" in the second-last check matters: the code SignatureDoesNotMatch is expected in some
    // texts. The last check catches a bare run of 64 lower-case hex digits without any label.
    EXPECT_FALSE(containsText(text, options_.accessKeySecret)) << text;
    EXPECT_FALSE(containsText(text, wrongSecretConfig.accessKeySecret)) << text;
    EXPECT_FALSE(containsText(text, "Signature=")) << text;
    EXPECT_FALSE(std::regex_search(text, std::regex("[0-9a-f]{64}"))) << "a signature: " << text;
  }
}

// The kind of a service error follows its status; the words of the key
// (here "network/timeout-eof.bin") never change it.
TEST_F(ClientTest, ServiceErrorsTakeTheirKindFromTheStatus) {
  const std::string key = "network/timeout-eof.bin";
  emulator_->putObject(kBucket, key, "payload");
  Client client(config());
  struct Case {
    const char* name;
    int status;  // 0: no fault
    GetOptions options;
    std::string fetchKey;
    ErrorKind want;
  };
  // A valid but non-matching ETag, used by the last row to fail the precondition without any
  // fault.
  GetOptions stale;
  stale.ifMatch = "\"0123456789ABCDEF0123456789ABCDEF\"";
  const Case cases[] = {
      {"503", 503, {}, key, ErrorKind::Transient},
      {"500", 500, {}, key, ErrorKind::Transient},
      {"429", 429, {}, key, ErrorKind::Transient},
      {"408", 408, {}, key, ErrorKind::Transient},
      {"403", 403, {}, key, ErrorKind::Permanent},
      {"400", 400, {}, key, ErrorKind::Permanent},
      {"missing object", 0, {}, "network/no-such-connection-timeout", ErrorKind::NotFound},
      {"If-Match does not hold", 0, stale, key, ErrorKind::PreconditionFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this a fault from an earlier row could still answer the rows that set none.
    emulator_->clearFaults();
    emulator_->clearRequests();
    if (c.status != 0) {
      oss_emulator::Fault fault;
      fault.key = key;
      fault.errorStatus = c.status;
      // One faulty answer is enough: a client that repeated the GET would receive the object the
      // second time, and the check for failure below would catch it.
      fault.errorCount = 1;
      emulator_->setFault(fault);
    }
    auto got = fetch(client, c.fetchKey, c.options);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.want) << got.error().message();
    // A GET is never repeated here: its caller owns the retries of reads.
    EXPECT_EQ(countRequests("GET", c.fetchKey), 1);
  }
}

// HEAD requests are retried by the client, on transient answers only, with
// pauses that double (each shortened by up to half at random).
TEST_F(ClientTest, HeadRetriesTransientAnswersWithGrowingPauses) {
  emulator_->putObject(kBucket, "busy", "payload");
  Client client(config());
  struct Case {
    const char* name;
    int status;
    // How many requests get the error before the service answers normally. Two failures thus mean
    // three requests.
    int count;
    bool wantSuccess;
    int wantRequests;
  };
  const Case cases[] = {
      {"two 503s then success", 503, 2, true, 3},
      {"a 429 then success", 429, 1, true, 2},
      {"a 408 then success", 408, 1, true, 2},
      {"500 every time", 500, 100, false, Client::kRequestRetry.maxAttempts},
      {"a 403 is final", 403, 1, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_emulator::Fault fault;
    fault.key = "busy";
    fault.errorStatus = c.status;
    fault.errorCount = c.count;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    {
      // The sleeper's list runs on for the whole test, so it is emptied before each row; the count
      // and the index of each pause below rely on that.
      std::scoped_lock lock(pausesMutex_);
      pauses_.clear();
    }
    auto result = client.headObject(kBucket, "busy", CancelContext::never());
    emulator_->clearFaults();
    EXPECT_EQ(result.has_value(), c.wantSuccess);
    if (!result) {
      // The error left after the last attempt still names the status the service answered with.
      EXPECT_TRUE(containsText(result.error().message(), "status " + std::to_string(c.status)))
          << result.error().message();
    }
    EXPECT_EQ(countRequests("HEAD", "busy"), c.wantRequests);
    const auto got = pauses();
    // A pause lies between two requests, never after the last one: three requests give two pauses,
    // and a final 403 gives none.
    ASSERT_EQ(got.size(), static_cast<size_t>(c.wantRequests - 1));
    for (size_t i = 0; i < got.size(); ++i) {
      // Pause i may be anything from half of to the whole of firstPause times 2^i. The third pause
      // (i = 2) therefore lies between two and four times firstPause. Checking a span rather than
      // a value is what lets the random shortening pass.
      const auto full = Client::kRequestRetry.firstPause * (1 << i);
      EXPECT_GE(got[i], full / 2) << "pause " << i;
      EXPECT_LE(got[i], full) << "pause " << i;
    }
  }
}

// A throttling or busy service is asked again after pauses of 1, 2, 4 and
// 8 s, five requests in all; an answer no request will change ends the
// listing at once.
TEST_F(ClientTest, ListingRetriesThrottlingWithTheFilePauses) {
  emulator_->putObject(kBucket, "p/a", "1");
  using std::chrono::seconds;
  struct Case {
    const char* name;
    int slowDowns;      // 503 SlowDown answers before the service recovers
    int errorStatus;    // 0: none; else every listing of "p/" gets it
    std::string secret; // empty: the right one
    std::string bucket;
    bool wantSuccess;
    int wantRequests;
    std::string wantInError;
    // Not looked at in rows that succeed; Permanent only fills the place there.
    ErrorKind wantKind;
  };
  const std::vector<milliseconds> allPauses = {seconds(1), seconds(2), seconds(4), seconds(8)};
  const Case cases[] = {
      {"not throttled", 0, 0, "", kBucket, true, 1, "", ErrorKind::Permanent},
      {"throttled three times", 3, 0, "", kBucket, true, 4, "", ErrorKind::Permanent},
      {"throttled four times", 4, 0, "", kBucket, true, 5, "", ErrorKind::Permanent},
      {"throttled for good", 1000, 0, "", kBucket, false, 5,
       "status 503, SlowDown: Please reduce your request rate.", ErrorKind::Transient},
      {"access denied", 0, 403, "", kBucket, false, 1, "status 403, AccessDenied",
       ErrorKind::Permanent},
      {"wrong secret", 0, 0, "WrongSecretWrongSecretWrong123", kBucket, false, 1,
       "SignatureDoesNotMatch", ErrorKind::Permanent},
      {"no such bucket", 0, 0, "", "no-such-bucket", false, 1, "NoSuchBucket",
       ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emulator_->clearFaults();
    emulator_->clearRequests();
    {
      std::scoped_lock lock(pausesMutex_);
      pauses_.clear();
    }
    emulator_->slowDownListings(c.slowDowns);
    if (c.errorStatus != 0) {
      oss_emulator::Fault fault;
      // For a listing the fault is matched against the prefix, so this has to be the prefix asked
      // for below.
      fault.key = "p/";
      fault.errorStatus = c.errorStatus;
      fault.errorCount = 1000;
      emulator_->setFault(fault);
    }
    ClientConfig cfg = config();
    // The secret is changed before the client is built, since the client gets its settings on
    // construction.
    if (!c.secret.empty()) cfg.accessKeySecret = c.secret;
    Client client(cfg);
    auto page = client.listObjectsV2(ListRequest{c.bucket, "p/", "", 0, ""}, CancelContext::never());
    // Counts all requests of any kind, so a stray extra call of another method would be noticed as
    // well.
    EXPECT_EQ(static_cast<int>(emulator_->requests().size()), c.wantRequests);
    // One pause fewer than requests, taken from the front of the list: four requests expect 1, 2
    // and 4 s, a single request expects none. The row's wantRequests must stay between 1 and 5 or
    // the iterators leave the list.
    const std::vector<milliseconds> want(allPauses.begin(), allPauses.begin() + (c.wantRequests - 1));
    EXPECT_EQ(pauses(), want);
    if (c.wantSuccess) {
      ASSERT_TRUE(page.has_value()) << page.error().message();
      ASSERT_EQ(page->contents.size(), 1u);
      continue;
    }
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(containsText(page.error().message(), c.wantInError)) << page.error().message();
    EXPECT_EQ(page.error().kind(), c.wantKind);
  }
}

// An interrupt during a pause between listing requests ends the listing
// with the cancellation error, and nothing more is asked.
TEST_F(ClientTest, ACancelledPauseEndsTheListing) {
  // Far more throttled answers than the client will ask for, so the listing cannot end by
  // succeeding.
  emulator_->slowDownListings(1000);
  CancelContext ctx;
  ClientConfig cfg = config();
  std::vector<milliseconds> seen;
  // Replaces the fixture's sleeper: the interrupt arrives during the pause itself, so the first
  // request has already been answered when the context is cancelled. The answer is read from the
  // context handed in, which shows that the client passes on the one it was given.
  cfg.sleeper = [&](const CancelContext& given, milliseconds pause) {
    seen.push_back(pause);
    ctx.cancel();
    return given.cancelled();
  };
  Client client(cfg);
  auto page = client.listObjectsV2(ListRequest{kBucket, "", "", 0, ""}, ctx);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(isCancelled(page.error())) << page.error().message();
  // The single first pause and the single request together prove that the client stopped there and
  // did not go through the rest of its schedule.
  EXPECT_EQ(seen, std::vector<milliseconds>{std::chrono::seconds(1)});
  EXPECT_EQ(emulator_->requests().size(), 1u);
}

TEST_F(ClientTest, BusyListingPageIsRetried) {
  emulator_->putObject(kBucket, "a", "1");
  emulator_->putObject(kBucket, "b", "2");
  emulator_->failListingPage(2, 1);
  Client client(config());
  // One key a page puts "b" on a second page, so there is a later page for the fault to hit.
  ListPaginator pages(client, ListRequest{kBucket, "", "", 1, ""});
  std::vector<std::string> keys;
  while (pages.hasNext()) {
    auto page = pages.next(CancelContext::never());
    ASSERT_TRUE(page.has_value()) << page.error().message();
    for (const auto& o : page->contents) keys.push_back(o.key);
  }
  // Each key exactly once and in order: a retry must neither skip the page that failed nor start
  // over from the first.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
}

// A key id with a line break (from a transfer code) must not add a header
// line of its own to a request.
TEST_F(ClientTest, KeyIdCannotInjectAHeader) {
  ClientConfig c = config();
  // CR LF ends a header line, so put into a header unchanged this id would make the rest of the
  // text a header of its own.
  c.accessKeyId = "AKID\r\nX-Injected: yes";
  Client client(c);
  auto page = client.listObjectsV2(ListRequest{kBucket, "", "", 0, ""}, CancelContext::never());
  ASSERT_FALSE(page.has_value());
  // Refused before anything is sent.
  EXPECT_EQ(page.error().message(), "oss: access key id holds a control character");
  EXPECT_TRUE(emulator_->requests().empty());
  // Has something to walk through only if the check above failed, and then tells whether the extra
  // header really went out.
  for (const auto& request : emulator_->requests()) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_NE(toLowerAscii(name), "x-injected") << value;
    }
  }
}

// Serves listing pages from a table: the continuation token a request carries
// (empty for the first page) gives the next token the page hands out.
class TokenLoopTransport final : public platform::HttpTransport {
 public:
  explicit TokenLoopTransport(std::map<std::string, std::string> nextToken)
      : nextToken_(std::move(nextToken)) {}

  // Answers without any network, so the listing's path from token to token is fixed by the table.
  // Each page holds one key named after the token that asked for it: "k" for the first page, "kA"
  // for token "A".
  Result<platform::HttpResponse> perform(const platform::HttpRequest& request,
                                         const CancelContext&,
                                         const platform::ResponseHandler* handler) override {
    std::string token;
    // 19 is the length of "continuation-token=". With the name at 30 and the next "&" at 50, the
    // token is 50 - 30 - 19 = 1 character long. If no "&" follows, find gives npos, the length
    // becomes huge and substr stops at the end of the URL.
    if (size_t at = request.url.find("continuation-token="); at != std::string::npos) {
      token = percentDecode(request.url.substr(at + 19, request.url.find('&', at) - at - 19));
    }
    ++requests;
    // at() throws for a token missing from the table, so a client asking with a token it was never
    // given breaks the test instead of getting a made-up page.
    const std::string& next = nextToken_.at(token);
    platform::HttpResponse response;
    response.status = 200;
    // An empty next token marks the last page: IsTruncated turns false and the token element is
    // empty.
    response.body = "<ListBucketResult><IsTruncated>" + std::string(next.empty() ? "false" : "true") +
                    "</IsTruncated><NextContinuationToken>" + next +
                    "</NextContinuationToken><Contents><Key>k" + token +
                    "</Key><Size>1</Size></Contents></ListBucketResult>";
    // As a real transport does: the body goes to the handler that asks for it.
    if (handler != nullptr && handler->onHeaders(response)) {
      if (!handler->onBody(response.body.data(), response.body.size())) {
        return fail(platform::transportError(platform::TransportFailure::ReceiverAborted,
                                             "aborted by receiver"));
      }
      // Once streamed, the body must not be delivered a second time in the response. If the
      // handler declines it in onHeaders, it stays in the response.
      response.body.clear();
    }
    return response;
  }

  // Counted before the table lookup and read by the test's loop as its upper limit.
  int requests = 0;

 private:
  std::map<std::string, std::string> nextToken_;
};

// A listing whose tokens lead back to an earlier one would never end, so the paginator has to
// remember the tokens it was handed, not just the latest.
TEST(ListPaginator, FailsOnAnyTokenSeenBefore) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> nextToken;
    int wantPages;             // pages returned before the failure (or in all)
    const char* wantRepeated;  // nullptr: the listing ends normally
  };
  // The page that hands out a repeated token is itself not returned. For tokens taking turns, the
  // first page gives "A", the second "B", and the third gives "A" again and fails: three requests,
  // two pages. Comparing only with the previous token would catch the second row but miss the two
  // after it.
  const Case cases[] = {
      {"advancing", {{"", "A"}, {"A", "B"}, {"B", ""}}, 3, nullptr},
      {"same token again", {{"", "A"}, {"A", "A"}}, 1, "A"},
      {"two tokens taking turns", {{"", "A"}, {"A", "B"}, {"B", "A"}}, 2, "A"},
      {"back to an early token", {{"", "A"}, {"A", "B"}, {"B", "C"}, {"C", "A"}}, 3, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenLoopTransport transport(c.nextToken);
    // The endpoint only has to be well formed, as the transport above answers in place of a
    // server.
    Client client(ClientConfig{"cn-hangzhou", "http://127.0.0.1:9", "id", "secret"}, transport);
    ListPaginator pages(client, ListRequest{kBucket, "", "", 0, ""});
    int got = 0;
    std::optional<Error> failure;
    // The limit of ten requests ends the loop should the paginator miss the repetition; the checks
    // below then fail instead of the test hanging.
    while (pages.hasNext() && transport.requests < 10) {
      auto page = pages.next(CancelContext::never());
      if (!page) {
        failure = page.error();
        break;
      }
      ++got;
    }
    EXPECT_EQ(got, c.wantPages);
    // Holds after a failure as well as after a normal end, so a caller looping on hasNext() cannot
    // go on with a listing that went wrong.
    EXPECT_FALSE(pages.hasNext());
    if (c.wantRepeated == nullptr) {
      EXPECT_FALSE(failure.has_value()) << failure->message();
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->message(), "oss: listing returned continuation token \"" +
                                        std::string(c.wantRepeated) + "\" a second time");
    }
  }
}

// A dropped connection is transient, before or after the first body byte;
// the GET is not repeated by the client, and once body bytes flowed the
// caller knows the metadata of the answer that broke off.
TEST_F(ClientTest, DroppedConnection) {
  const std::string content = pattern(200000);
  emulator_->putObject(kBucket, "big", content);
  Client client(config());
  // 0 breaks off before any body byte, 50000 a quarter of the way into the object.
  for (int64_t dropAfter : {int64_t{0}, int64_t{50000}}) {
    SCOPED_TRACE(dropAfter);
    emulator_->clearRequests();
    oss_emulator::Fault fault;
    fault.key = "big";
    fault.dropAfterBytes = dropAfter;
    emulator_->setFault(fault);
    GetOptions options;
    // A failed getObject returns only an error, so the metadata of the interrupted answer has to
    // be picked up through the onMeta callback.
    std::optional<ObjectMeta> announced;
    options.onMeta = [&](const ObjectMeta& meta) { announced = meta; };
    std::string received;
    auto got = client.getObject(kBucket, "big", options, [&](const char* d, size_t n) {
      received.append(d, n);
      return true;
    }, CancelContext::never());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), ErrorKind::Transient) << got.error().message();
    // Fewer bytes than were sent may arrive, as some can be lost with the connection. What did
    // arrive must be an unbroken start of the object, so that a caller can carry on from there.
    EXPECT_LE(received.size(), static_cast<size_t>(dropAfter));
    EXPECT_TRUE(received == content.substr(0, received.size()));
    EXPECT_EQ(countRequests("GET", "big"), 1);
    if (dropAfter == 0) continue;  // headers alone may never reach the caller
    ASSERT_TRUE(announced.has_value());
    EXPECT_EQ(announced->size, 200000);
    EXPECT_FALSE(announced->etag.empty());
  }
}

// A ranged answer that is not the range asked for fails with words for what
// is wrong, before a byte reaches the sink.
TEST_F(ClientTest, RangedAnswerThatDisagreesFailsNamingTheCause) {
  const std::string content = pattern(100000);
  emulator_->putObject(kBucket, "k", content);
  Client client(config());
  struct Case {
    const char* name;
    oss_emulator::Fault fault;
    std::string want;
  };
  // Neither fault has a key yet; the loop fills it in on its own copy.
  oss_emulator::Fault whole;
  whole.ignoreRange = true;
  oss_emulator::Fault shortBody;
  // The range 10-19 is 10 bytes, so three fewer gives the Content-Length of 7 in the expected
  // text.
  shortBody.shortenRangedBodyBy = 3;
  const Case cases[] = {
      {"the whole object", whole,
       "oss: range 10-19 of \"k\" answered with status 200 instead of 206"},
      {"a Content-Length short of the range", shortBody,
       "oss: range 10-19 of \"k\" answered with Content-Length 7 for the 10 bytes of "
       "Content-Range \"bytes 10-19/100000\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_emulator::Fault fault = c.fault;
    fault.key = "k";
    emulator_->setFault(fault);
    GetOptions options;
    options.range = std::make_pair(10, 19);
    size_t received = 0;
    auto got = client.getObject(kBucket, "k", options, [&](const char*, size_t n) {
      received += n;
      return true;
    }, CancelContext::never());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    // Permanent, because asking the same server the same thing again is not expected to mend the
    // answer.
    EXPECT_EQ(got.error().kind(), ErrorKind::Permanent);
    EXPECT_EQ(received, 0u) << "no byte of the wrong answer reaches the sink";
  }
}

// Every request says it takes bodies only as they are, and a successful
// answer in any coding is refused before a byte or its metadata reaches the
// caller, and not tried again: its bytes are not the object's, nor is its
// length the object's size.
TEST_F(ClientTest, RefusesAnswersInACodingNeverAskedFor) {
  const std::string content = pattern(5000);
  emulator_->putObject(kBucket, "coded", content);
  Client client(config());
  struct Case {
    const char* name;
    const char* coding;
    const char* method;  // "GET", "HEAD" or "LIST"
    bool ranged;
    bool wantRefused;
  };
  // The coding is matched without regard to case but quoted in the error as the server wrote it,
  // as the GZIP row shows. "identity" means no coding at all, so it is the one value that must be
  // let through.
  const Case cases[] = {
      {"gzip on a whole GET", "gzip", "GET", false, true},
      {"gzip on a ranged GET", "gzip", "GET", true, true},
      {"br on a HEAD", "br", "HEAD", false, true},
      {"gzip on a listing", "gzip", "LIST", false, true},
      {"upper-case GZIP", "GZIP", "GET", false, true},
      {"identity", "identity", "GET", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_emulator::Fault fault;
    fault.key = "coded";  // also the prefix of the listing below
    fault.contentEncoding = c.coding;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    size_t received = 0;
    bool announced = false;
    GetOptions options;
    // Bytes 0 to 999, which gives the 1000 bytes the accepted row has to receive.
    if (c.ranged) options.range = std::make_pair(0, 999);
    options.onMeta = [&](const ObjectMeta&) { announced = true; };
    std::optional<Error> failure = request(client, c.method, "coded", options, &received);
    auto log = emulator_->requests();
    // Fatal, since the first entry is read right below. HEAD and LIST are calls the client repeats
    // on transient errors, so those rows would expose a refusal of the wrong kind.
    ASSERT_EQ(log.size(), 1u) << "a refused answer is not asked for again";
    // Counted rather than just found, so that a second header added by the transport, perhaps with
    // another value, does not go unnoticed. Names are compared in lower case because HTTP header
    // names ignore case.
    int asked = 0;
    for (const auto& [name, value] : log[0].headers) {
      if (toLowerAscii(name) == "accept-encoding") {
        ++asked;
        EXPECT_EQ(value, "identity");
      }
    }
    EXPECT_EQ(asked, 1) << "Accept-Encoding: identity, once";
    if (!c.wantRefused) {
      EXPECT_FALSE(failure.has_value()) << failure->message();
      EXPECT_EQ(received, 1000u);
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_TRUE(containsText(failure->message(),
                             "came with Content-Encoding \"" + std::string(c.coding) + "\""))
        << failure->message();
    EXPECT_EQ(failure->kind(), ErrorKind::Permanent);
    // Tells something for the GET rows only: the HEAD and LIST branches of request() use neither
    // the counter nor the onMeta callback.
    EXPECT_EQ(received, 0u);
    EXPECT_FALSE(announced);
  }
}

// Passes the real transport's work through, counting the body bytes the
// client was handed (buffered or streamed).
class CountingTransport final : public platform::HttpTransport {
 public:
  // Keeps a reference, so the inner transport has to outlive this object.
  explicit CountingTransport(platform::HttpTransport& inner) : inner_(inner) {}

  Result<platform::HttpResponse> perform(const platform::HttpRequest& request,
                                         const CancelContext& ctx,
                                         const platform::ResponseHandler* handler) override {
    // Without a handler the whole body comes back in the response, so it is counted there.
    if (handler == nullptr) {
      auto response = inner_.perform(request, ctx, nullptr);
      if (response) bodyBytes += response->body.size();
      return response;
    }
    // Header decisions are passed on untouched. Bytes are counted before the client sees them, so
    // the piece on which it aborts the transfer is included. The wrapper and the references it
    // captures live only for this call, as perform() uses them no longer than that.
    platform::ResponseHandler counting{handler->onHeaders, [&](const char* data, size_t size) {
                                         bodyBytes += size;
                                         return handler->onBody(data, size);
                                       }};
    auto response = inner_.perform(request, ctx, &counting);
    // A handler can decline the stream in onHeaders, and then the body arrives here instead.
    if (response) bodyBytes += response->body.size();
    return response;
  }

  size_t bodyBytes = 0;

 private:
  platform::HttpTransport& inner_;
};

// A listing page or an error document is held in memory only up to its
// bound: past it the transfer is aborted, not read to its end. The bytes
// handed to the client past the bound are at most one read of the transport.
TEST_F(ClientTest, HoldsNoBodyPastItsBound) {
  emulator_->putObject(kBucket, "padded/a.txt", "a");
  // One real transport serves all rows; the counting wrapper is made anew for each, so its count
  // starts at zero.
  auto real = platform::makeHttpTransport(platform::TransportOptions{});
  // The slack allowed past the bound, because the client can abort only after it has been handed
  // the piece that goes over it.
  constexpr size_t kOneRead = 1024 * 1024;
  struct Case {
    const char* name;
    int64_t padBytes;
    int errorStatus;  // 0: none
    bool wantKeys;
    std::string want;  // start of the error text
    ErrorKind wantKind;
    int wantRequests;
    size_t bound;  // of the bytes handed over per request
  };
  // The page bound is 16777216 bytes, 16 MiB. The first row stays 4096 bytes below it to leave
  // room for the XML around the padding. The second pads to 20 MiB while only 17 MiB may be handed
  // over, so a client that read to the end would fail the check. The error document's row works
  // the same way around its own, separate bound.
  const Case cases[] = {
      {"a page just under its bound", static_cast<int64_t>(kMaxListPageBytes) - 4096, 0, true, "",
       ErrorKind::Permanent, 1, kMaxListPageBytes},
      {"a page past its bound", static_cast<int64_t>(kMaxListPageBytes) + 4 * kOneRead, 0, false,
       "oss: answer for listing of bucket \"deliveries\" refused: its body is larger than 16777216 "
       "bytes",
       ErrorKind::Permanent, 1, kMaxListPageBytes + kOneRead},
      // The status still tells what happened: a busy service, worth the retries.
      {"an error document past its bound", static_cast<int64_t>(kMaxErrorDocumentBytes) + 4 * kOneRead,
       503, false, "oss: service error: status 503, ServiceUnavailable, request id ",
       ErrorKind::Transient, Client::kListRetry.maxAttempts, kMaxErrorDocumentBytes + kOneRead},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_emulator::Fault fault;
    // The listing's prefix, by which the emulator picks the fault.
    fault.key = "padded/";
    fault.padXmlBytes = c.padBytes;
    fault.errorStatus = c.errorStatus;
    // A hundred error answers outlast the client's attempts, so the last row ends in the error and
    // not in a good page.
    fault.errorCount = c.errorStatus != 0 ? 100 : 0;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    CountingTransport transport(*real);
    Client client(config(), transport);
    auto page = client.listObjectsV2(ListRequest{kBucket, "padded/", "", 0, ""},
                                     CancelContext::never());
    EXPECT_EQ(static_cast<int>(emulator_->requests().size()), c.wantRequests);
    // The count runs over all attempts, so the limit per request is multiplied by their number;
    // five refused error documents may cost five times the bound.
    EXPECT_LE(transport.bodyBytes, c.bound * static_cast<size_t>(c.wantRequests));
    if (c.wantKeys) {
      ASSERT_TRUE(page.has_value()) << page.error().message();
      ASSERT_EQ(page->contents.size(), 1u);
      EXPECT_EQ(page->contents[0].key, "padded/a.txt");
      // A page within its bound must still be parsed in full, padding or not, and yield its key.
      continue;
    }
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(page.error().message().starts_with(c.want)) << page.error().message();
    EXPECT_EQ(page.error().kind(), c.wantKind);
  }
}

// Headers past any reason are the server breaking the protocol: a clear
// error, at once, and no second request.
TEST_F(ClientTest, RefusesOversizedHeadersWithoutRetrying) {
  if (test::kWindows) {
    // Windows' WinHTTP refuses headers past 64 KiB itself; wine's drops
    // over-long header lines and takes any number of them.
    GTEST_SKIP() << "wine's WinHTTP does not bound response headers";
  }
  emulator_->putObject(kBucket, "h", "payload");
  Client client(config());
  struct Case {
    const char* name;
    int headers;
    int64_t headerBytes;
    const char* method;  // "GET", "HEAD" or "LIST"
  };
  // Size is exceeded in two ways, by one very long header and by a great many tiny ones, since a
  // limit on either alone would let the other through.
  const Case cases[] = {
      {"one header of 1 MiB on a HEAD", 1, 1 << 20, "HEAD"},
      {"100,000 headers on a HEAD", 100000, 1, "HEAD"},
      {"one header of 1 MiB on a GET", 1, 1 << 20, "GET"},
      {"100,000 headers on a listing", 100000, 1, "LIST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    oss_emulator::Fault fault;
    fault.key = "h";  // also the prefix of the listing below
    fault.padHeaderCount = c.headers;
    fault.padHeaderBytes = c.headerBytes;
    emulator_->setFault(fault);
    emulator_->clearRequests();
    std::optional<Error> failure = request(client, c.method, "h");
    ASSERT_TRUE(failure.has_value());
    // The text starts with "protocol error: ", which sets a breach of HTTP apart from an error
    // status sent by the service.
    EXPECT_TRUE(failure->message().starts_with("protocol error: ")) << failure->message();
    EXPECT_EQ(failure->kind(), ErrorKind::Permanent);
    EXPECT_EQ(emulator_->requests().size(), 1u);
  }
}

// A sink that returns false ends the transfer: it is not called again, and the failure counts as
// permanent so that nobody retries what the caller itself refused.
TEST_F(ClientTest, SinkCanStopTheTransfer) {
  emulator_->putObject(kBucket, "k", pattern(300000));
  Client client(config());
  int calls = 0;
  auto got = client.getObject(kBucket, "k", GetOptions{}, [&](const char*, size_t) {
    ++calls;
    return false;
  }, CancelContext::never());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(containsText(got.error().message(), "aborted by receiver"))
      << got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::Permanent);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(countRequests("GET", "k"), 1) << "a refusal by the caller is not retried";
}

TEST_F(ClientTest, CancellationEndsAThrottledRequest) {
  emulator_->putObject(kBucket, "slow", pattern(1 << 20));
  oss_emulator::Fault fault;
  fault.key = "slow";
  // 1048576 bytes at 2000 a second would need about 524 seconds, so the call can end soon only
  // through the cancellation.
  fault.throttleBytesPerSecond = 2000;  // the whole object would take minutes
  emulator_->setFault(fault);
  Client client(config());
  CancelContext ctx;
  // The sink may run many times; exchange() makes sure that just its first call starts the
  // cancelling thread. Joining that thread at once means the context is already cancelled when the
  // sink returns. It returns true so that the transfer cannot end as a refusal by the receiver.
  std::atomic<bool> cancelled{false};
  auto got = client.getObject(kBucket, "slow", GetOptions{}, [&](const char*, size_t) {
    // Cancel from another thread once bytes flow, as the signal watcher would.
    if (!cancelled.exchange(true)) std::jthread([&] { ctx.cancel(); }).join();
    return true;
  }, ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(isCancelled(got.error())) << got.error().message();
}

// A context cancelled beforehand has to be noticed ahead of the first send, not just between
// attempts; the empty log at the end covers both calls.
TEST_F(ClientTest, CancelledContextSendsNothing) {
  emulator_->putObject(kBucket, "k", "v");
  Client client(config());
  CancelContext ctx;
  ctx.cancel();
  auto meta = client.headObject(kBucket, "k", ctx);
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(isCancelled(meta.error()));
  auto page = client.listObjectsV2(ListRequest{kBucket, "", "", 0, ""}, ctx);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(isCancelled(page.error()));
  EXPECT_TRUE(emulator_->requests().empty());
}

TEST_F(ClientTest, InvalidInputFailsTheFirstRequestAndSendsNothing) {
  struct Case {
    const char* name;
    std::string region;
    std::string endpoint;  // empty: the emulator
    std::string bucket;
    std::string want;
  };
  // Each row spoils one field and leaves the others valid, so the error has to name exactly that
  // field. The region is checked even though the endpoint is given explicitly.
  const std::vector<Case> cases = {
      {"region with a dot", "cn-hangzhou.evil.example", "", kBucket, "invalid region"},
      {"region with a slash", "x/y", "", kBucket, "invalid region"},
      {"region with an at sign", "x@evil.example", "", kBucket, "invalid region"},
      {"upper-case region", "CN-HANGZHOU", "", kBucket, "invalid region"},
      {"empty region", "", "", kBucket, "invalid region"},
      {"bucket with a dot", "cn-hangzhou", "", "evil.example", "invalid bucket name"},
      {"bucket with a slash", "cn-hangzhou", "", "a/../b", "invalid bucket name"},
      {"bucket with upper case", "cn-hangzhou", "", "Deliveries", "invalid bucket name"},
      {"bucket too short", "cn-hangzhou", "", "ab", "invalid bucket name"},
      {"empty bucket", "cn-hangzhou", "", "", "invalid bucket name"},
      {"endpoint with user info", "cn-hangzhou", "user@127.0.0.1", kBucket, "invalid endpoint"},
      {"endpoint with a path", "cn-hangzhou", "127.0.0.1/x", kBucket, "invalid endpoint"},
      {"endpoint with another scheme", "cn-hangzhou", "ftp://127.0.0.1", kBucket,
       "invalid endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig cfg = config();
    cfg.region = c.region;
    if (!c.endpoint.empty()) cfg.endpoint = c.endpoint;
    Client client(cfg);  // constructing never fails
    auto page = client.listObjectsV2(ListRequest{c.bucket, "", "", 0, ""}, CancelContext::never());
    ASSERT_FALSE(page.has_value());
    EXPECT_TRUE(containsText(page.error().message(), c.want)) << page.error().message();
    // Asked a second time through another call, to show that the check is not tied to listings and
    // that a bad configuration keeps failing.
    auto meta = client.headObject(c.bucket, "k", CancelContext::never());
    ASSERT_FALSE(meta.has_value());
    EXPECT_TRUE(containsText(meta.error().message(), c.want)) << meta.error().message();
  }
  EXPECT_TRUE(emulator_->requests().empty());
}

// One client is shared by all workers, each reading its own quarter of the object three times over
// while the others do the same.
TEST_F(ClientTest, ServesSeveralThreadsAtOnce) {
  const std::string content = pattern(600000);
  emulator_->putObject(kBucket, "shared", content);
  Client client(config());
  constexpr int kThreads = 4;
  // Four parts of 150000 bytes cover the 600000 exactly. The end of a range is inclusive, hence
  // the -1: thread 1 asks for 150000 to 299999.
  constexpr int64_t kPart = 150000;
  // Sized up front, and each thread touches only the element with its own index, so no lock is
  // needed. Growing these vectors while the threads run would break that.
  std::vector<std::string> parts(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    // The enclosing block is what waits: the jthreads join when this vector goes out of scope,
    // before the results are read below.
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
      // The index is captured by value, because the loop goes on changing t while the threads run.
      workers.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          GetOptions options;
          options.range = std::make_pair(t * kPart, (t + 1) * kPart - 1);
          std::string body;
          auto got = client.getObject(kBucket, "shared", options, [&](const char* d, size_t n) {
            body.append(d, n);
            return true;
          }, CancelContext::never());
          // Not reset in later rounds, so a failure in any round stays visible even if the next
          // one succeeds.
          if (!got) errors[t] = got.error().message();
          parts[t] = std::move(body);
        }
      });
    }
  }
  std::string joined;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(errors[t], "");
    joined += parts[t];
  }
  // The parts are joined in thread order, so bytes that strayed from one request into another
  // would show up as a difference.
  EXPECT_TRUE(joined == content);
}

}  // namespace
}  // namespace varnok::oss
