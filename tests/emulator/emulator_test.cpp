// The emulator answered through our real HTTP transport, with requests signed
// by our signer: signature checks, listings, object reads and injected faults.
#include "oss_emulator/emulator.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "oss/crc64.h"
#include "oss/signer.h"
#include "platform/http_transport.h"

#include "test_support.h"

namespace oss_emulator {
namespace {

namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using varnok::test::randomBytes;

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// How one request is signed and addressed.
struct Call {
  // The defaults make a correctly signed GET on "bucket", so a test changes just the part it is
  // about. With an empty key the request addresses the bucket itself, as a listing does.
  std::string method = "GET";
  std::string bucket = "bucket";
  std::string key;
  Pairs query;
  Pairs headers;  // extra headers; x-oss-* ones get signed
  // When false, send adds neither the x-oss-date and x-oss-content-sha256 headers nor
  // Authorization.
  bool sign = true;
  std::string accessKeyId;      // empty: the emulator's
  std::string accessKeySecret;  // empty: the emulator's
  std::string region;           // empty: the emulator's
  // The shifted date is the one that gets signed, so the signature still fits it and the skew is
  // all there is to object to.
  int64_t clockOffset = 0;      // seconds added to the signing time
  bool virtualHosted = false;   // Host: <bucket>.localhost, path without the bucket
  // Passed to the signer as they are. The headers named must be on the request as well: "x-custom"
  // through `headers`, "host" through virtualHosted.
  std::vector<std::string> additionalHeaders;
};

// An answer, or the failure to get one: when transportError is set, send has left status at 0 and
// body and headers empty.
struct Reply {
  long status = 0;
  std::string body;
  varnok::platform::HttpHeaders headers;
  std::string transportError;  // set when the transfer failed

  // The first match wins and the comparison is exact, so callers pass lower-case names. An absent
  // header and an empty one both give ""; hasHeader tells them apart.
  std::string header(const std::string& lowerName) const {
    for (const auto& [n, v] : headers)
      if (n == lowerName) return v;
    return "";
  }
  bool hasHeader(const std::string& lowerName) const {
    for (const auto& h : headers)
      if (h.first == lowerName) return true;
    return false;
  }
  // The <Code> of an error document ("" when there is none).
  std::string code() const {
    // The body of a HEAD answer is empty and fails to parse. XML without an Error element, such as
    // a listing, parses, but pugixml gives "" for a child that is not there.
    pugi::xml_document doc;
    if (!doc.load_string(body.c_str())) return "";
    return doc.child("Error").child_value("Code");
  }
};

// Each test gets a fresh root folder with one bucket, a started emulator and the real transport.
// Objects are placed through the emulator object with put and read back over HTTP with send or
// get, so a test sees what a client would see.
class EmulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = varnok::test::freshTempDir("oss-emulator-test");
    fs::create_directories(root_ / "bucket");
    options_.rootDir = root_.string();
    // Subclasses adjust the options here. At this point root_ exists, which AccessLogTest needs
    // for its log path, and the emulator has not been built yet; a later change would come too
    // late for its constructor.
    configure(options_);
    emulator_ = std::make_unique<Emulator>(options_);
    ASSERT_TRUE(emulator_->start()) << emulator_->lastError();
    transport_ = varnok::platform::makeHttpTransport({});
  }

  void TearDown() override {
    // Stopped first, so that the emulator is not serving files from the folder while it is being
    // deleted.
    emulator_->stop();
    fs::remove_all(root_);
  }

  virtual void configure(EmulatorOptions&) {}

  void put(const std::string& key, const std::string& content, const std::string& bucket = "bucket") {
    // A failing ASSERT leaves just this helper: the test is marked as failed but runs on with the
    // object missing.
    ASSERT_TRUE(emulator_->putObject(bucket, key, content)) << key;
  }

  // Sends a request with a body-streaming handler when `handler` is given.
  Reply send(const Call& call, const varnok::platform::ResponseHandler* handler = nullptr) {
    // Path style gives "/bucket/data/a.txt". With an empty bucket the separator falls away as well
    // and "/" remains, the address AppendsOneLinePerAnsweredRequest uses for its last request.
    std::string path = call.virtualHosted ? "/" + call.key
                                          : "/" + call.bucket + (call.bucket.empty() ? "" : "/") + call.key;
    // The URL carries the path and the query in encoded form, whereas the signer below gets the
    // plain key and the plain pairs.
    std::string url = "http://127.0.0.1:" + std::to_string(emulator_->port()) + varnok::oss::encodePath(path);
    std::string query = varnok::oss::canonicalQueryString(call.query);
    if (!query.empty()) url += "?" + query;

    varnok::platform::HttpRequest req;
    req.method = call.method;
    req.url = url;
    if (call.virtualHosted) {
      req.headers.emplace_back("Host", call.bucket + ".localhost:" + std::to_string(emulator_->port()));
    }
    for (const auto& h : call.headers) req.headers.push_back(h);
    if (call.sign) {
      // One text serves both the header and the signing input; reading the clock twice could cross
      // a second and make the two disagree.
      std::string date = varnok::oss::formatOssDate(unixNow() + call.clockOffset);
      req.headers.emplace_back("x-oss-date", date);
      req.headers.emplace_back("x-oss-content-sha256", "UNSIGNED-PAYLOAD");
      varnok::oss::SigningInput in;
      in.method = call.method;
      in.bucket = call.bucket;
      in.key = call.key;
      in.query = call.query;
      // Copied after the x-oss-* headers have been added, so that they are part of what is signed.
      // Authorization holds the result and therefore joins the request last.
      in.headers = req.headers;
      in.additionalHeaders = call.additionalHeaders;
      in.region = call.region.empty() ? options_.region : call.region;
      in.accessKeyId = call.accessKeyId.empty() ? options_.accessKeyId : call.accessKeyId;
      in.accessKeySecret = call.accessKeySecret.empty() ? options_.accessKeySecret : call.accessKeySecret;
      in.ossDate = date;
      req.headers.emplace_back("Authorization", varnok::oss::authorizationHeader(in));
    }
    varnok::CancelContext ctx;
    auto result = transport_->perform(req, ctx, handler);
    Reply reply;
    if (!result) {
      reply.transportError = result.error().message();
      return reply;
    }
    reply.status = result->status;
    reply.body = std::move(result->body);
    reply.headers = std::move(result->headers);
    return reply;
  }

  Reply get(const std::string& key, Pairs headers = {}) {
    Call c;
    c.key = key;
    c.headers = std::move(headers);
    return send(c);
  }

  fs::path root_;
  // send signs with the region and keys kept here, so they must stay what the emulator was built
  // with.
  EmulatorOptions options_;
  std::unique_ptr<Emulator> emulator_;
  std::unique_ptr<varnok::platform::HttpTransport> transport_;
};

// ------------------------------------------------------------------ signatures

TEST_F(EmulatorTest, ChecksEverySignaturePart) {
  put("data/a.txt", "alpha");
  struct Case {
    const char* name;
    // A plain function pointer suffices, as the lambdas in the table capture nothing.
    void (*change)(Call&);
    long status;
    const char* code;
  };
  // Each row but the first alters one part of a request that would pass. The clock rows stand on
  // both sides of the limit in steps that a slow run cannot blur: 14 minutes (840 s) is accepted,
  // 16 minutes (960 s) is refused, whether ahead or behind.
  const Case cases[] = {
      {"valid", [](Call&) {}, 200, ""},
      {"valid with fourteen minutes of skew", [](Call& c) { c.clockOffset = -14 * 60; }, 200, ""},
      {"wrong secret", [](Call& c) { c.accessKeySecret = "not-the-secret"; }, 403, "SignatureDoesNotMatch"},
      {"wrong key id", [](Call& c) { c.accessKeyId = "LTAIsomeoneelse"; }, 403, "InvalidAccessKeyId"},
      {"wrong region", [](Call& c) { c.region = "cn-beijing"; }, 403, "AccessDenied"},
      {"clock ahead", [](Call& c) { c.clockOffset = 16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"clock behind", [](Call& c) { c.clockOffset = -16 * 60; }, 403, "RequestTimeTooSkewed"},
      {"unsigned", [](Call& c) { c.sign = false; }, 403, "AccessDenied"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Call call;
    call.key = "data/a.txt";
    tc.change(call);
    Reply r = send(call);
    // Checked before the rest, since a failed transfer leaves status 0 and an empty body, and the
    // later checks would then hide the real cause.
    ASSERT_EQ(r.transportError, "");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.code(), tc.code) << r.body;
    EXPECT_EQ(r.header("x-oss-request-id").size(), 24u);
    if (tc.status == 200) {
      EXPECT_EQ(r.body, "alpha");
    } else {
      pugi::xml_document doc;
      ASSERT_TRUE(doc.load_string(r.body.c_str())) << r.body;
      EXPECT_EQ(r.header("x-oss-request-id"), doc.child("Error").child_value("RequestId"));
      EXPECT_STRNE(doc.child("Error").child_value("Message"), "");
      EXPECT_STRNE(doc.child("Error").child_value("HostId"), "");
      // The document may quote what was signed, but the secret the emulator checked with must not
      // appear in it.
      EXPECT_EQ(r.body.find(options_.accessKeySecret), std::string::npos);
    }
  }
}

TEST_F(EmulatorTest, SignatureCoversQueryHeadersAndKey) {
  put("data/a.txt", "alpha");
  // The second object exists, so that the changed key is refused for its signature and not for
  // want of an object.
  put("data/b.txt", "beta");
  // Signed for one request, sent as another: the emulator must notice each change.
  struct Case {
    const char* name;
    void (*change)(varnok::platform::HttpRequest&);
  };
  const Case cases[] = {
      {"other key", [](varnok::platform::HttpRequest& r) { r.url.replace(r.url.find("a.txt"), 5, "b.txt"); }},
      {"extra query", [](varnok::platform::HttpRequest& r) { r.url += "?versionId=1"; }},
      {"extra x-oss header", [](varnok::platform::HttpRequest& r) { r.headers.emplace_back("x-oss-range-behavior", "standard"); }},
      {"other method", [](varnok::platform::HttpRequest& r) { r.method = "HEAD"; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string date = varnok::oss::formatOssDate(unixNow());
    varnok::platform::HttpRequest req;
    req.method = "GET";
    req.url = "http://127.0.0.1:" + std::to_string(emulator_->port()) + "/bucket/data/a.txt";
    req.headers = {{"x-oss-date", date}, {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}};
    // Filled by position, in the order method, bucket, key, query, headers, additional headers,
    // region, key id, secret and date; a new member in the middle of SigningInput would shift
    // them. req.headers is copied while it still lacks Authorization.
    varnok::oss::SigningInput in{"GET", "bucket", "data/a.txt", {}, req.headers, {},
                                 options_.region, options_.accessKeyId, options_.accessKeySecret, date};
    req.headers.emplace_back("Authorization", varnok::oss::authorizationHeader(in));
    // The change has to come after Authorization is in place. That is why the request is built by
    // hand: send would sign the changed request and the emulator would rightly accept it.
    tc.change(req);
    varnok::CancelContext ctx;
    auto r = transport_->perform(req, ctx, nullptr);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 403);
    // A HEAD answer cannot carry the error document, so the refusal shows in the status and the
    // x-oss-err header.
    if (req.method == "HEAD") {
      EXPECT_TRUE(r->body.empty());
      EXPECT_NE(r->header("x-oss-err"), nullptr);
    } else {
      EXPECT_NE(r->body.find("<Code>SignatureDoesNotMatch</Code>"), std::string::npos) << r->body;
      // The document also quotes the string to sign, whose first line is the name of the
      // algorithm.
      EXPECT_NE(r->body.find("<StringToSign>OSS4-HMAC-SHA256\n"), std::string::npos) << r->body;
    }
  }
}

TEST_F(EmulatorTest, AcceptsAdditionalSignedHeadersAndVirtualHostedStyle) {
  // In a path "+" is an ordinary character, unlike in a form-encoded query. If either side read it
  // as a space, the signature or the lookup of "a b+c.txt" would fail.
  put("data/a b+c.txt", "odd name");
  Call call;
  call.key = "data/a b+c.txt";
  // Sent in mixed case but named in lower case for the signature, so the two have to be matched
  // without regard to case.
  call.headers = {{"X-Custom", "value"}};
  call.additionalHeaders = {"x-custom"};
  Reply r = send(call);
  EXPECT_EQ(r.status, 200) << r.body;

  // Now the bucket leaves the path for the Host header, and that header is signed. X-Custom is
  // still sent but no longer listed, which must not upset the check.
  call.virtualHosted = true;
  call.additionalHeaders = {"host"};
  r = send(call);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "odd name");
  auto log = emulator_->requests();
  ASSERT_FALSE(log.empty());
  // The path of this request was just the key, so the bucket in the log can only come from the
  // Host name.
  EXPECT_EQ(log.back().bucket, "bucket");
  EXPECT_EQ(log.back().key, "data/a b+c.txt");
}

// Lets requests without a signature through. The override is private here, yet the base class's
// SetUp still reaches it, because the call is virtual.
class UnsignedEmulatorTest : public EmulatorTest {
  void configure(EmulatorOptions& o) override { o.allowUnsigned = true; }
};

TEST_F(UnsignedEmulatorTest, ServesUnsignedRequestsButStillChecksSignedOnes) {
  put("f.bin", "payload");
  Call call;
  call.key = "f.bin";
  call.sign = false;
  EXPECT_EQ(send(call).body, "payload");
  // The option forgives a missing signature, not a wrong one: once a request is signed, it is
  // checked in full.
  call.sign = true;
  call.accessKeySecret = "wrong";
  EXPECT_EQ(send(call).code(), "SignatureDoesNotMatch");
}

// ------------------------------------------------------------------ listings

struct Listing {
  long status = 0;
  std::string code;
  std::vector<std::string> keys;      // as written in the body
  std::vector<std::string> prefixes;  // as written in the body
  bool truncated = false;
  std::string nextToken;
  // -1 means that the answer had no KeyCount, so a missing element cannot pass for a count of 0.
  int keyCount = -1;
  std::string encodingType;
  std::string prefix, delimiter, startAfter;
  // sizes, etags and storageClasses run parallel to keys: entry i of each describes keys[i].
  std::vector<int64_t> sizes;
  std::vector<std::string> etags;
  std::vector<std::string> storageClasses;
};

class ListingTest : public EmulatorTest {
 protected:
  // Sends one version 2 listing request and takes the answer apart. When the status is not 200 or
  // the body does not parse, everything but status and code keeps its default, so a test should
  // check the status before it reads anything into an empty key list.
  Listing list(Pairs query) {
    Call call;
    call.query = std::move(query);
    call.query.emplace_back("list-type", "2");
    Reply r = send(call);
    Listing out;
    out.status = r.status;
    out.code = r.code();
    pugi::xml_document doc;
    if (r.status != 200 || !doc.load_string(r.body.c_str())) return out;
    auto res = doc.child("ListBucketResult");
    for (auto c : res.children("Contents")) {
      out.keys.push_back(c.child_value("Key"));
      // stoll throws when Size is absent or no number, and googletest reports the exception as a
      // failure of the test.
      out.sizes.push_back(std::stoll(c.child_value("Size")));
      out.etags.push_back(c.child_value("ETag"));
      out.storageClasses.push_back(c.child_value("StorageClass"));
    }
    for (auto c : res.children("CommonPrefixes")) out.prefixes.push_back(c.child_value("Prefix"));
    out.truncated = std::string(res.child_value("IsTruncated")) == "true";
    out.nextToken = res.child_value("NextContinuationToken");
    // Guarded, because stoi would throw on the empty text of a missing element; keyCount then
    // stays -1.
    if (res.child("KeyCount")) out.keyCount = std::stoi(res.child_value("KeyCount"));
    out.encodingType = res.child_value("EncodingType");
    out.prefix = res.child_value("Prefix");
    out.delimiter = res.child_value("Delimiter");
    out.startAfter = res.child_value("StartAfter");
    return out;
  }

  // Every key and prefix of a listing, page by page, in the order returned.
  std::vector<std::string> listAll(Pairs query, int* pages) {
    std::vector<std::string> all;
    std::string token;
    *pages = 0;
    while (true) {
      // Each page repeats the whole query and adds the token, so prefix, delimiter and max-keys
      // stay the same throughout a run.
      Pairs q = query;
      if (!token.empty()) q.emplace_back("continuation-token", token);
      Listing page = list(q);
      ++*pages;
      EXPECT_EQ(page.status, 200);
      // The longest run among the cases has 14 pages, so passing 100 means that the tokens do not
      // advance; the loop then ends instead of hanging the test.
      if (page.status != 200 || *pages > 100) break;
      // KeyCount counts folded prefixes as well as keys: two keys and one prefix make 3.
      EXPECT_EQ(page.keyCount, static_cast<int>(page.keys.size() + page.prefixes.size()));
      for (auto& k : page.keys) all.push_back(k);
      for (auto& p : page.prefixes) all.push_back(p);
      if (!page.truncated) break;
      // An empty token would leave the continuation-token out of the next request and so start
      // again from the first page.
      EXPECT_FALSE(page.nextToken.empty());
      token = page.nextToken;
    }
    // Sorting across pages puts equal entries side by side, which the caller's adjacent_find needs
    // in order to spot one that came twice.
    std::sort(all.begin(), all.end());
    return all;
  }
};

TEST_F(ListingTest, KeysComeInByteOrder) {
  // The names separate byte order from alphabetical or case-blind order: "Z" (0x5A) precedes "a"
  // (0x61), the space (0x20) precedes "%", "+", "-" and "0", and "~" (0x7E) follows the letters.
  // Last come the UTF-8 names, 中 starting with 0xE4 and the emoji with 0xF0.
  std::vector<std::string> keys = {"b", "a", "B", "a b", "a+b", "a-b", "a%b", "a0", "中文", "😀", "~x", "Z"};
  // On Windows "b" and "B" are one file: the emulator there holds no keys
  // that differ in letter case only.
  if (varnok::test::kWindows) std::erase(keys, "B");
  for (const auto& k : keys) put(k, "x");
  Listing l = list({});
  ASSERT_EQ(l.status, 200);
  std::vector<std::string> want = keys;
  // Where char is signed, bytes from 0x80 up are negative and a plain comparison would put the
  // Chinese and emoji names first; the casts compare them as 128 to 255.
  std::sort(want.begin(), want.end(), [](const std::string& x, const std::string& y) {
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end(),
                                        [](char p, char q) { return static_cast<unsigned char>(p) <
                                                                    static_cast<unsigned char>(q); });
  });
  EXPECT_EQ(l.keys, want);
  EXPECT_FALSE(l.truncated);
  EXPECT_EQ(l.keyCount, static_cast<int>(keys.size()));
}

TEST_F(ListingTest, DelimiterFoldsFoldersAndFolderMarkersAreKeys) {
  put("data/a.txt", "1");
  put("data/sub/b.txt", "22");
  put("data/sub/deeper/c.txt", "333");
  // A key that ends in a slash is an empty object standing for the folder. On disk it becomes the
  // file .folder-marker inside that folder, as the check below confirms.
  put("data/marker/", "");
  put("other.txt", "4");
  fs::create_directories(root_ / "bucket" / "data" / "empty");  // not a key
  EXPECT_TRUE(fs::exists(root_ / "bucket" / "data" / "marker" / ".folder-marker"));

  struct Case {
    const char* name;
    Pairs query;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
  };
  // With a delimiter, what lies past the next slash after the prefix folds into one entry:
  // data/sub/b.txt and data/sub/deeper/c.txt both turn into data/sub/. The folder data/empty holds
  // no key and so yields no prefix. Asked for by its own name, data/marker/ comes back as a key,
  // because nothing is left after the prefix that could fold.
  const Case cases[] = {
      {"top level", {{"delimiter", "/"}}, {"other.txt"}, {"data/"}},
      {"one folder", {{"prefix", "data/"}, {"delimiter", "/"}}, {"data/a.txt"}, {"data/marker/", "data/sub/"}},
      {"inside the marked folder", {{"prefix", "data/marker/"}, {"delimiter", "/"}}, {"data/marker/"}, {}},
      {"no delimiter",
       {{"prefix", "data/"}},
       {"data/a.txt", "data/marker/", "data/sub/b.txt", "data/sub/deeper/c.txt"},
       {}},
      {"partial name", {{"prefix", "data/s"}, {"delimiter", "/"}}, {}, {"data/sub/"}},
      {"missing folder", {{"prefix", "nothing/"}, {"delimiter", "/"}}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listing l = list(tc.query);
    ASSERT_EQ(l.status, 200);
    EXPECT_EQ(l.keys, tc.keys);
    EXPECT_EQ(l.prefixes, tc.prefixes);
    EXPECT_EQ(l.keyCount, static_cast<int>(tc.keys.size() + tc.prefixes.size()));
  }
  Listing l = list({{"prefix", "data/sub/deeper/"}});
  // The object's text is "333", hence three bytes.
  ASSERT_EQ(l.sizes, std::vector<int64_t>{3});
  ASSERT_EQ(l.etags.size(), 1u);
  // Listing and GET must give the same ETag text for an object, quotes included.
  EXPECT_EQ(l.etags[0], get("data/sub/deeper/c.txt").header("etag"));
}

TEST_F(ListingTest, PagesWithTokensCoverEverythingOnce) {
  std::vector<std::string> keys;
  for (int i = 0; i < 7; ++i) keys.push_back("p/file" + std::to_string(i));
  for (int i = 0; i < 5; ++i) keys.push_back("p/dir" + std::to_string(i) + "/x");
  keys.push_back("p/dir0/y");
  keys.push_back("p/dir0/z/w");
  for (const auto& k : keys) put(k, "v");

  struct Case {
    const char* name;
    Pairs query;
    size_t want;  // distinct entries
    int pages;
  };
  // There are 14 keys: seven files, dir0/x to dir4/x, dir0/y and dir0/z/w. Folded they make 12
  // entries, as the three keys below dir0 share one prefix. The page count is entries over
  // max-keys, rounded up: 14/2 is 7, 12/5 gives 3. An exact fit such as 12/2 = 6 also shows that
  // the last full page does not announce a further one.
  const Case cases[] = {
      {"flat, pages of 2", {{"prefix", "p/"}, {"max-keys", "2"}}, keys.size(), 7},
      {"flat, pages of 1", {{"prefix", "p/"}, {"max-keys", "1"}}, keys.size(), 14},
      {"folded, pages of 2", {{"prefix", "p/"}, {"delimiter", "/"}, {"max-keys", "2"}}, 12, 6},
      {"folded, pages of 5", {{"prefix", "p/"}, {"delimiter", "/"}, {"max-keys", "5"}}, 12, 3},
      {"one page", {{"prefix", "p/"}, {"delimiter", "/"}}, 12, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int pages = 0;
    auto all = listAll(tc.query, &pages);
    EXPECT_EQ(all.size(), tc.want);
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an entry came twice";
    EXPECT_EQ(pages, tc.pages);
  }
  Listing first = list({{"prefix", "p/"}, {"max-keys", "3"}});
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.keyCount, 3);
  EXPECT_EQ(first.nextToken.find("p/"), std::string::npos) << "the token is opaque";
}

TEST_F(ListingTest, LaterPagesSeeWritesAndFirstPagesSeeTheDisk) {
  for (const auto& k : {"a/1", "a/2", "a/3"}) put(k, "v");
  Listing first = list({{"prefix", "a/"}, {"max-keys", "2"}});
  ASSERT_EQ(first.keys, (std::vector<std::string>{"a/1", "a/2"}));
  // A write through the emulator between two pages shows on the next one.
  put("a/25", "v");
  // "a/25" sorts after "a/2", the last key of the first page, and before "a/3". It therefore has
  // to open this page if the emulator goes on from a position in the current keys and not from a
  // count or an old list.
  Listing second = list({{"prefix", "a/"}, {"max-keys", "2"}, {"continuation-token", first.nextToken}});
  EXPECT_EQ(second.keys, (std::vector<std::string>{"a/25", "a/3"}));
  // A file written behind the emulator's back shows on the next first page.
  std::ofstream(root_ / "bucket" / "a" / "4") << "v";
  EXPECT_EQ(list({{"prefix", "a/"}}).keys, (std::vector<std::string>{"a/1", "a/2", "a/25", "a/3", "a/4"}));
  fs::remove(root_ / "bucket" / "a" / "1");
  EXPECT_EQ(list({{"prefix", "a/"}}).keys, (std::vector<std::string>{"a/2", "a/25", "a/3", "a/4"}));
}

TEST_F(ListingTest, InterleavedListingsOfManyPrefixesKeepTheirOwnPages) {
  // More listings in flight at once than the emulator keeps key lists for.
  constexpr int kPrefixes = 20;
  for (int i = 0; i < kPrefixes; ++i) {
    for (const char* name : {"/x", "/y", "/z"}) put("p" + std::to_string(i) + name, "v");
  }
  std::vector<std::string> tokens;
  for (int i = 0; i < kPrefixes; ++i) {
    // The slash matters: without it the prefix "p1" would take in p10 to p19 as well. A page of
    // one key leaves two more for the rounds below.
    Listing page = list({{"prefix", "p" + std::to_string(i) + "/"}, {"max-keys", "1"}});
    ASSERT_TRUE(page.truncated);
    tokens.push_back(page.nextToken);
  }
  // Every listing is resumed after the other nineteen have had their turn. Round 0 must give y and
  // round 1 z; a token that had lost its place would bring x again, and one mixed up with another
  // listing would bring a foreign prefix.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kPrefixes; ++i) {
      SCOPED_TRACE(i);
      const std::string prefix = "p" + std::to_string(i) + "/";
      Listing page = list({{"prefix", prefix}, {"max-keys", "1"}, {"continuation-token", tokens[i]}});
      EXPECT_EQ(page.keys, std::vector<std::string>{prefix + (round == 0 ? "y" : "z")});
      tokens[i] = page.nextToken;
    }
  }
}

TEST_F(ListingTest, StartAfterSkipsUpToAndIncludingTheKey) {
  for (const auto& k : {"a", "b", "c", "d/e", "d/f"}) put(k, "v");
  struct Case {
    const char* name;
    Pairs query;
    std::vector<std::string> keys;
    std::vector<std::string> prefixes;
  };
  // start-after is a position and need not be an existing key: "bb" lies between "b" and "c", so
  // the answer starts with "c". Folded prefixes are compared as whole entries: after "a" the entry
  // "d/" is still to come, but after "d/e" it is not, since "d/" sorts before "d/e", even though
  // the key d/f lies behind.
  const Case cases[] = {
      {"existing key", {{"start-after", "b"}}, {"c", "d/e", "d/f"}, {}},
      {"absent key", {{"start-after", "bb"}}, {"c", "d/e", "d/f"}, {}},
      {"with delimiter", {{"start-after", "a"}, {"delimiter", "/"}}, {"b", "c"}, {"d/"}},
      {"inside a folded prefix", {{"start-after", "d/e"}, {"delimiter", "/"}}, {}, {}},
      {"past the end", {{"start-after", "z"}}, {}, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listing l = list(tc.query);
    ASSERT_EQ(l.status, 200);
    EXPECT_EQ(l.keys, tc.keys);
    EXPECT_EQ(l.prefixes, tc.prefixes);
  }
  EXPECT_EQ(list({{"start-after", "b"}}).startAfter, "b");
}

TEST_F(ListingTest, UrlEncodingCoversEveryNameField) {
  // The names hold characters with a meaning in URLs (space, plus, percent, question mark, hash,
  // ampersand) or in XML (ampersand, angle brackets), along with multi-byte UTF-8.
  const std::vector<std::string> keys = {"odd dir/a b.txt", "odd dir/1+1=2.csv", "odd dir/中文/报告.pdf",
                                         "odd dir/🚀 launch.txt", "odd dir/100%?#~.csv", "odd dir/x&y<z>.txt"};
  for (const auto& k : keys) put(k, "v");
  // start-after is here so that its own field has something to encode. It skips nothing: a space
  // sorts below the first character of each name in the folder.
  Listing l = list({{"prefix", "odd dir/"},
                    {"delimiter", "/"},
                    {"start-after", "odd dir/ "},
                    {"max-keys", "3"},
                    {"encoding-type", "url"}});
  ASSERT_EQ(l.status, 200);
  EXPECT_EQ(l.encodingType, "url");
  EXPECT_EQ(l.prefix, "odd%20dir%2F");
  EXPECT_EQ(l.delimiter, "%2F");
  EXPECT_EQ(l.startAfter, "odd%20dir%2F%20");
  // Page one takes three of the six entries: "1+" before "10", as "+" is 0x2B and "0" is 0x30,
  // then "a". The name starting with "x", the folder 中文/ and the rocket are left for the second
  // page.
  EXPECT_EQ(l.keys, (std::vector<std::string>{"odd%20dir%2F1%2B1%3D2.csv", "odd%20dir%2F100%25%3F%23~.csv",
                                              "odd%20dir%2Fa%20b.txt"}));
  ASSERT_TRUE(l.truncated);

  // The token comes from an answer in url encoding, so it is decoded before it goes back; send
  // encodes query values itself, and a token encoded twice would not be the one that was issued.
  Listing rest = list({{"prefix", "odd dir/"},
                       {"delimiter", "/"},
                       {"continuation-token", varnok::oss::percentDecode(l.nextToken)},
                       {"encoding-type", "url"}});
  ASSERT_EQ(rest.status, 200);
  EXPECT_EQ(rest.keys, (std::vector<std::string>{"odd%20dir%2Fx%26y%3Cz%3E.txt",
                                                 "odd%20dir%2F%F0%9F%9A%80%20launch.txt"}));
  // The report folds into its folder, encoded byte by byte: 中 is E4 B8 AD, 文 is E6 96 87, and the
  // slash is 2F.
  EXPECT_EQ(rest.prefixes, std::vector<std::string>{"odd%20dir%2F%E4%B8%AD%E6%96%87%2F"});

  // Without encoding the names arrive as they are (XML-escaped on the wire).
  Listing plain = list({{"prefix", "odd dir/x"}});
  EXPECT_EQ(plain.encodingType, "");
  EXPECT_EQ(plain.keys, std::vector<std::string>{"odd dir/x&y<z>.txt"});
}

TEST_F(ListingTest, RejectsBadArguments) {
  // The keys run from k1000 to k1149. 150 is more than the default page of 100 and less than the
  // maximum of 1000, so the default visibly cuts the listing while the maximum returns it whole.
  for (int i = 0; i < 150; ++i) put(std::string("k").append(std::to_string(1000 + i)), "v");
  struct Case {
    const char* name;
    Pairs query;
    long status;
    size_t keys;
  };
  // Both ends of the range for max-keys are tried from either side: 0 and 1000 are accepted, -1
  // and 1001 refused. Rows with status 400 expect 0 keys because list leaves the keys empty on an
  // error.
  const Case cases[] = {
      {"default max-keys", {}, 200, 100},
      {"max-keys 1", {{"max-keys", "1"}}, 200, 1},
      {"max-keys 1000", {{"max-keys", "1000"}}, 200, 150},
      {"max-keys 0", {{"max-keys", "0"}}, 200, 0},
      {"max-keys 1001", {{"max-keys", "1001"}}, 400, 0},
      {"max-keys -1", {{"max-keys", "-1"}}, 400, 0},
      {"max-keys text", {{"max-keys", "ten"}}, 400, 0},
      {"encoding other than url", {{"encoding-type", "base64"}}, 400, 0},
      {"garbage token", {{"continuation-token", "!!!"}}, 400, 0},
      {"prefix of 1024 bytes", {{"prefix", std::string(1024, 'p')}}, 400, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Listing l = list(tc.query);
    EXPECT_EQ(l.status, tc.status);
    EXPECT_EQ(l.keys.size(), tc.keys);
    if (tc.status == 400) {
      EXPECT_EQ(l.code, "InvalidArgument");
    }
  }
  // A client that pages until IsTruncated is false would never finish if an empty page claimed
  // that more follows.
  Listing zero = list({{"max-keys", "0"}});
  EXPECT_FALSE(zero.truncated) << "a page of nothing must not promise more pages";
}

// ------------------------------------------------------------------ objects

TEST_F(EmulatorTest, HeadAndGetDescribeTheObject) {
  std::string content = randomBytes(10000, 1);
  put("dir/obj.bin", content);
  for (const char* method : {"HEAD", "GET"}) {
    SCOPED_TRACE(method);
    Call call;
    call.method = method;
    call.key = "dir/obj.bin";
    Reply r = send(call);
    ASSERT_EQ(r.status, 200);
    // HEAD states the length of the body that GET would send, though it sends none.
    EXPECT_EQ(r.header("content-length"), "10000");
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), std::to_string(varnok::oss::crc64(0, content)));
    std::string etag = r.header("etag");
    ASSERT_EQ(etag.size(), 34u);
    EXPECT_EQ(etag.front(), '"');
    EXPECT_EQ(etag.back(), '"');
    // An ETag here is 32 upper-case hexadecimal digits between two quotes, 34 characters in all.
    // The search starts at index 1, past the opening quote, so the first character that is no such
    // digit has to be the closing quote at index 33.
    EXPECT_EQ(etag.find_first_not_of("0123456789ABCDEF", 1), 33u) << etag;
    EXPECT_NE(r.header("last-modified").find(" GMT"), std::string::npos);
    EXPECT_EQ(r.header("x-oss-request-id").size(), 24u);
    EXPECT_EQ(r.body, std::string(method) == "GET" ? content : "");
  }
  std::string before = get("dir/obj.bin").header("etag");
  put("dir/obj.bin", randomBytes(10000, 2));
  EXPECT_NE(get("dir/obj.bin").header("etag"), before) << "new content needs a new ETag";
}

TEST_F(EmulatorTest, RangesFollowTheServiceRules) {
  std::string content = randomBytes(1000, 3);
  put("r.bin", content);
  struct Case {
    const char* name;
    const char* range;
    // Whether to send x-oss-range-behavior: standard. Without it the older rules hold, under which
    // a range that is malformed or does not fit is ignored and the whole object comes with 200.
    bool standard;
    long status;
    int64_t first;  // expected body: content.substr(first, length)
    int64_t length;
    const char* contentRange;  // "" when none
  };
  // The object's 1000 bytes have the positions 0 to 999, so bytes=0-1000 reaches one too far and
  // is ignored under the older rules. Under the standard ones bytes=500-2000 is cut to 500-999,
  // while bytes=1000- has no byte left to send and gets 416. A suffix counts from the end: -5
  // means 995-999.
  const Case cases[] = {
      {"first bytes", "bytes=0-9", false, 206, 0, 10, "bytes 0-9/1000"},
      {"open end", "bytes=990-", true, 206, 990, 10, "bytes 990-999/1000"},
      {"suffix", "bytes=-5", true, 206, 995, 5, "bytes 995-999/1000"},
      {"last byte", "bytes=999-999", false, 206, 999, 1, "bytes 999-999/1000"},
      {"end past the object, legacy", "bytes=0-1000", false, 200, 0, 1000, ""},
      {"end past the object, standard", "bytes=500-2000", true, 206, 500, 500, "bytes 500-999/1000"},
      {"start past the object, legacy", "bytes=1000-2000", false, 200, 0, 1000, ""},
      {"start past the object, standard", "bytes=1000-2000", true, 416, 0, 0, ""},
      {"open start past the object, standard", "bytes=1000-", true, 416, 0, 0, ""},
      {"suffix longer than the object, legacy", "bytes=-2000", false, 200, 0, 1000, ""},
      {"malformed unit, legacy", "byte=0-1", false, 200, 0, 1000, ""},
      {"malformed unit, standard", "byte=0-1", true, 416, 0, 0, ""},
      {"reversed, legacy", "bytes=5-2", false, 200, 0, 1000, ""},
      {"two ranges, standard", "bytes=0-1,5-6", true, 416, 0, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pairs headers = {{"Range", tc.range}};
    if (tc.standard) headers.emplace_back("x-oss-range-behavior", "standard");
    Reply r = get("r.bin", headers);
    ASSERT_EQ(r.status, tc.status) << r.body;
    // The body of a 416 is an error document, so the checks on content and CRC below do not apply.
    if (tc.status == 416) {
      EXPECT_EQ(r.code(), "InvalidRange");
      continue;
    }
    EXPECT_EQ(r.body, content.substr(static_cast<size_t>(tc.first), static_cast<size_t>(tc.length)));
    EXPECT_EQ(r.header("content-range"), tc.contentRange);
    // Presence is checked on its own, since header gives "" for a missing Content-Range and for an
    // empty one alike.
    EXPECT_EQ(r.hasHeader("content-range"), tc.status == 206);
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), std::to_string(varnok::oss::crc64(0, content)))
        << "the CRC header describes the whole object";
  }
  put("empty", "");
  // An empty object has no byte 0, so even bytes=0-0 cannot be met: the older rules ignore the
  // range, the standard ones refuse it.
  EXPECT_EQ(get("empty", {{"Range", "bytes=0-0"}}).status, 200);
  EXPECT_EQ(get("empty", {{"Range", "bytes=0-0"}, {"x-oss-range-behavior", "standard"}}).status, 416);
}

TEST_F(EmulatorTest, ConditionalHeaders) {
  put("c.txt", "condition");
  std::string etag = get("c.txt").header("etag");
  struct Case {
    const char* name;
    Pairs headers;
    long status;
    const char* code;
  };
  // A failed If-Match or If-Unmodified-Since gives 412 with an error document; an unchanged object
  // gives 304, which has no body and hence no code. The condition outranks the range: a wrong
  // If-Match with bytes=0-1 ends in 412, not 206. The two dates lie far from the time of the run,
  // so the clock cannot tip a row.
  const Case cases[] = {
      {"If-Match equal", {{"If-Match", etag}}, 200, ""},
      {"If-Match other", {{"If-Match", "\"0123456789ABCDEF0123456789ABCDEF\""}}, 412, "PreconditionFailed"},
      {"If-Match with a range", {{"If-Match", "\"nope\""}, {"Range", "bytes=0-1"}}, 412, "PreconditionFailed"},
      {"If-None-Match equal", {{"If-None-Match", etag}}, 304, ""},
      {"If-Unmodified-Since long ago", {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}, 412,
       "PreconditionFailed"},
      {"If-Modified-Since in the future", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = get("c.txt", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.code(), tc.code);
  }
}

TEST_F(EmulatorTest, MissingThingsAreReportedAsTheServiceDoes) {
  put("present.txt", "here");
  fs::create_directories(root_ / "bucket" / "just-a-folder");
  struct Case {
    const char* name;
    std::string bucket;
    std::string key;
    long status;
    const char* code;
  };
  // Keys that cannot stand for a stored object (dot segments, an empty segment, the marker's file
  // name) are answered like absent ones. That matters for just-a-folder/../present.txt, which the
  // file system would resolve to a file that exists. A folder on disk is no key either, with or
  // without the slash, until it has a marker.
  const Case cases[] = {
      {"missing bucket", "nobucket", "present.txt", 404, "NoSuchBucket"},
      {"missing bucket listing", "nobucket", "", 404, "NoSuchBucket"},
      {"invalid bucket name", "Bad_Bucket", "x", 400, "InvalidBucketName"},
      {"missing key", "bucket", "absent.txt", 404, "NoSuchKey"},
      {"folder without marker", "bucket", "just-a-folder/", 404, "NoSuchKey"},
      {"folder as a key", "bucket", "just-a-folder", 404, "NoSuchKey"},
      {"dot segments", "bucket", "just-a-folder/../present.txt", 404, "NoSuchKey"},
      {"empty segment", "bucket", "a//b", 404, "NoSuchKey"},
      {"marker file name", "bucket", "x/.folder-marker", 404, "NoSuchKey"},
      {"key too long", "bucket", std::string(1024, 'k'), 400, "InvalidObjectName"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Call call;
    call.bucket = tc.bucket;
    call.key = tc.key;
    Reply r = send(call);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.code(), tc.code) << r.body;
    // The same request as HEAD has to give the same status, but the error code has no body to
    // travel in.
    call.method = "HEAD";
    r = send(call);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_TRUE(r.body.empty()) << "HEAD errors carry no body";
  }
}

TEST_F(EmulatorTest, FolderMarkersAndUnstorableKeys) {
  EXPECT_TRUE(emulator_->putObject("bucket", "data/marker/", ""));
  EXPECT_TRUE(fs::is_regular_file(root_ / "bucket" / "data" / "marker" / ".folder-marker"));
  Call call;
  call.method = "HEAD";
  call.key = "data/marker/";
  Reply r = send(call);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length"), "0");
  // The CRC-64 of no bytes at all is 0.
  EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), "0");

  EXPECT_TRUE(emulator_->putObject("newbucket", "k", "v")) << "buckets are made as needed";
  // Nothing has been stored under a/b/; objectPath answers from the name alone.
  EXPECT_EQ(emulator_->objectPath("bucket", "a/b/"), (root_ / "bucket" / "a" / "b" / ".folder-marker").string());
  // None of these names has a place of its own in the bucket folder: they are empty, have empty
  // segments or dot segments, or would collide with the file that stands for a folder marker.
  // putObject refuses them with false, objectPath with an empty text.
  for (const char* key : {"", "/lead", "a//b", "a/./b", "../escape", "x/.folder-marker", "/"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(emulator_->putObject("bucket", key, "v"));
    EXPECT_EQ(emulator_->objectPath("bucket", key), "");
  }
  put("file", "v");
  EXPECT_FALSE(emulator_->putObject("bucket", "file/child", "v")) << "a file stands where the folder must go";
  // "../escape" taken literally from the bucket folder would have landed here, directly in the
  // root.
  EXPECT_FALSE(fs::exists(root_ / "escape"));
}

TEST_F(EmulatorTest, LogsEveryRequest) {
  put("dir/ä b.txt", "logged");
  emulator_->clearRequests();
  get("dir/ä b.txt", {{"Range", "bytes=0-1"}});
  get("dir/none");
  Call listing;
  listing.query = {{"list-type", "2"}, {"prefix", "dir/"}};
  send(listing);
  auto log = emulator_->requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].bucket, "bucket");
  EXPECT_EQ(log[0].key, "dir/ä b.txt");
  EXPECT_EQ(log[0].range, "bytes=0-1");
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[1].status, 404);
  EXPECT_EQ(log[2].key, "");
  // The log keeps the query as it was sent, still encoded, whereas the key above is logged
  // decoded.
  EXPECT_EQ(log[2].query, "list-type=2&prefix=dir%2F");
  EXPECT_EQ(log[2].status, 200);
  emulator_->clearRequests();
  EXPECT_TRUE(emulator_->requests().empty());
}

class AccessLogTest : public EmulatorTest {
 protected:
  void configure(EmulatorOptions& options) override {
    logPath_ = root_ / "access.log";  // a file in the root is not a bucket
    // This line is there before the emulator starts, so finding it again later shows that the log
    // is appended to and not truncated.
    std::ofstream(logPath_, std::ios::binary) << "earlier line\n";
    options.accessLogPath = logPath_.string();
  }

  // The request lines, or with `sent` the "# sent" lines of object bodies.
  std::vector<std::string> logLines(bool sent = false) const {
    std::vector<std::string> lines;
    // Binary, so that a carriage return before the line end would show up as a difference.
    std::ifstream in(logPath_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      // The test for the prefix is compared with `sent` itself, so one call returns one kind of
      // line and leaves out the other.
      if (line.starts_with("# sent ") == sent) lines.push_back(line);
    }
    return lines;
  }

  fs::path logPath_;
};

TEST_F(AccessLogTest, AppendsOneLinePerAnsweredRequest) {
  put("dir/ä b%?.txt", "logged");
  get("dir/ä b%?.txt", {{"Range", "bytes=0-1"}});
  Call head;
  head.method = "HEAD";
  head.key = "dir/none";
  send(head);
  Call listing;
  listing.query = {{"list-type", "2"}, {"prefix", "dir/"}};
  send(listing);
  get("line\nbreak", {{"Range", "-"}});
  Call anonymous;
  anonymous.key = "dir/ä b%?.txt";
  // Refused with 403, and still expected in the log: refused requests count as answered.
  anonymous.sign = false;
  send(anonymous);
  Call buckets;
  buckets.bucket = "";
  send(buckets);
  // A line holds the method, the status, the range or "-", and then the encoded key or, without a
  // key, "?" and the query. Encoding keeps the line break in a key from splitting the line (%0A).
  // A Range header that is itself "-" is written %2D, which keeps it distinct from no range at
  // all. The last line is the request without a bucket, whose query is empty.
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "earlier line",
                            "GET 206 bytes=0-1 dir/%C3%A4%20b%25%3F.txt",
                            "HEAD 404 - dir/none",
                            "GET 200 - ?list-type=2&prefix=dir%2F",
                            "GET 404 %2D line%0Abreak",
                            "GET 403 - dir/%C3%A4%20b%25%3F.txt",
                            "GET 200 - ?",
                        }));
  // Once a body has gone, however far it got, a line tells its bytes; it may
  // come after the answer reached the client.
  const std::vector<std::string> wantSent{"# sent 2 GET 206 bytes=0-1 dir/%C3%A4%20b%25%3F.txt"};
  // One such line is expected: of all the requests above, just the first was answered with bytes
  // of an object. The HEAD, the listings and the errors give none.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (logLines(true) != wantSent && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Compared once more after the loop, so that running out of time prints the lines that were
  // found.
  EXPECT_EQ(logLines(true), wantSent);
}

TEST(EmulatorAccessLog, AStartFailsWhenTheLogCannotBeOpened) {
  fs::path root = varnok::test::freshTempDir("oss-emulator-log");
  EmulatorOptions options;
  options.rootDir = root.string();
  // The folder "absent" is never made, so there is no place where the log file could be created.
  options.accessLogPath = (root / "absent" / "access.log").string();
  // Built without the fixture, because its SetUp insists on a start that succeeds.
  Emulator emulator(options);
  EXPECT_FALSE(emulator.start());
  EXPECT_NE(emulator.lastError().find("access log"), std::string::npos) << emulator.lastError();
  fs::remove_all(root);
}

TEST_F(EmulatorTest, ServesLargeObjectsToManyConnectionsAtOnce) {
  std::string content = randomBytes(24 << 20, 5);
  put("big.bin", content);
  constexpr int kThreads = 6;
  // Six parts of 4 MiB cover the 24 MiB exactly. Part i ends at (i + 1) * kPart - 1, since the end
  // of an HTTP range is inclusive: the first is bytes=0-4194303.
  constexpr int64_t kPart = 4 << 20;
  // Sized before the threads start. Each writes its own element and the vector never grows, so no
  // lock is needed.
  std::vector<Reply> replies(kThreads);
  {
    // A jthread joins when it is destroyed, so the end of this inner block waits for all replies
    // before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // i is copied, because the loop changes it while the threads run. The rest is shared,
      // transport_ included, so perform is called from six threads at once.
      threads.emplace_back([&, i] {
        Call call;
        call.key = "big.bin";
        call.headers = {{"Range", "bytes=" + std::to_string(i * kPart) + "-" + std::to_string((i + 1) * kPart - 1)},
                        {"x-oss-range-behavior", "standard"}};
        replies[static_cast<size_t>(i)] = send(call);
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(replies[static_cast<size_t>(i)].status, 206);
    // EXPECT_TRUE on the comparison, as EXPECT_EQ would print megabytes of random bytes on a
    // mismatch.
    EXPECT_TRUE(replies[static_cast<size_t>(i)].body ==
                content.substr(static_cast<size_t>(i * kPart), static_cast<size_t>(kPart)));
  }
  EXPECT_TRUE(get("big.bin").body == content);
}

TEST_F(EmulatorTest, SurvivesClientsThatHangUpMidBody) {
  // 32 MiB is well beyond what socket buffers usually hold, so the emulator is still writing when
  // the client goes away.
  std::string content = randomBytes(32 << 20, 11);
  put("hangup.bin", content);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    varnok::platform::ResponseHandler handler;
    handler.onHeaders = [](const varnok::platform::HttpResponse&) { return true; };
    // Returning false on the first piece makes the transport break off, which send then reports as
    // a transport error.
    handler.onBody = [](const char*, size_t) { return false; };
    Call call;
    call.key = "hangup.bin";
    EXPECT_NE(send(call, &handler).transportError, "");
  }
  // A complete transfer afterwards shows that the broken ones did not stop the emulator from
  // serving.
  EXPECT_TRUE(get("hangup.bin").body == content);
}

TEST_F(EmulatorTest, SeesFilesChangedBehindItsBack) {
  put("ext.txt", "first");
  std::string etag = get("ext.txt").header("etag");
  {
    // Leaving the block closes the file, so the new text is on disk before the next GET. The write
    // does not pass through putObject, hence an ETag or CRC remembered from the first GET must be
    // noticed as out of date.
    std::ofstream out(root_ / "bucket" / "ext.txt", std::ios::binary | std::ios::trunc);
    out << "second version";
  }
  Reply r = get("ext.txt");
  EXPECT_EQ(r.body, "second version");
  EXPECT_NE(r.header("etag"), etag);
  EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), std::to_string(varnok::oss::crc64(0, "second version")));
}

// ------------------------------------------------------------------ faults

TEST_F(EmulatorTest, DropsTheConnectionMidBodyForTheFirstResponses) {
  std::string content = randomBytes(100000, 6);
  put("drop.bin", content);
  Fault f;
  f.key = "drop.bin";
  // Cuts the body after this many bytes, for as many responses as dropCount says.
  f.dropAfterBytes = 1000;
  f.dropCount = 2;
  emulator_->setFault(f);

  std::string received;
  varnok::platform::ResponseHandler handler;
  handler.onHeaders = [](const varnok::platform::HttpResponse&) { return true; };
  // The bytes are collected here because send returns no body at all when the transfer fails.
  handler.onBody = [&](const char* data, size_t size) {
    received.append(data, size);
    return true;
  };
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    received.clear();
    Call call;
    call.key = "drop.bin";
    Reply r = send(call, &handler);
    EXPECT_NE(r.transportError, "") << "the transfer must fail";
    // Exactly the bytes before the drop arrive: the emulator must deliver all 1000 of them before
    // it closes the connection.
    EXPECT_EQ(received, content.substr(0, 1000));
  }
  Reply ok = get("drop.bin");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body == content);

  // A response shorter than the drop point is complete and does not use up the count.
  f.dropAfterBytes = 50;
  f.dropCount = 1;
  emulator_->setFault(f);
  EXPECT_EQ(get("drop.bin", {{"Range", "bytes=0-9"}}).status, 206);
  // The ten bytes of the ranged answer ended before the drop point of 50, so the single drop was
  // still there for this full answer.
  EXPECT_NE(get("drop.bin").transportError, "");
}

TEST_F(EmulatorTest, AnswersInjectedErrorsForTheNextRequests) {
  put("e.txt", "fine");
  put("list/x", "1");
  struct Case {
    int status;
    const char* code;
  };
  const Case cases[] = {{503, "ServiceUnavailable"}, {500, "InternalError"}, {403, "AccessDenied"},
                        {429, "TooManyRequests"}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    Fault f;
    f.key = "e.txt";
    f.errorStatus = tc.status;
    // The HEAD and the first GET use up the two errors between them, so the second GET is served
    // normally.
    f.errorCount = 2;
    emulator_->setFault(f);
    Call head;
    head.method = "HEAD";
    head.key = "e.txt";
    Reply first = send(head);
    EXPECT_EQ(first.status, tc.status);
    // Without a body the HEAD answer still has to describe the error, in this header.
    EXPECT_NE(first.header("x-oss-err"), "");
    Reply second = get("e.txt");
    EXPECT_EQ(second.status, tc.status);
    EXPECT_EQ(second.code(), tc.code);
    EXPECT_EQ(get("e.txt").body, "fine");
  }
  Fault onListing;
  // A listing has no key, so the fault is found by the prefix that is asked for.
  onListing.key = "list/";
  onListing.errorStatus = 503;
  onListing.errorCount = 1;
  emulator_->setFault(onListing);
  Call listing;
  listing.query = {{"list-type", "2"}, {"prefix", "list/"}};
  EXPECT_EQ(send(listing).status, 503);
  EXPECT_EQ(send(listing).status, 200);
}

TEST_F(EmulatorTest, FlipsAByteButSendsTheTrueChecksum) {
  std::string content = randomBytes(5000, 7);
  put("flip.bin", content);
  Fault f;
  f.key = "flip.bin";
  f.flipByte = true;
  f.flipCount = 2;
  emulator_->setFault(f);
  for (const char* range : {"", "bytes=100-199"}) {
    SCOPED_TRACE(range);
    Pairs headers;
    // An empty text stands for a request without a Range header; *range is then the terminating
    // zero.
    if (*range) headers = {{"Range", range}};
    Reply r = get("flip.bin", headers);
    std::string want = *range ? content.substr(100, 100) : content;
    ASSERT_EQ(r.body.size(), want.size());
    // Each comparison adds 0 or 1, so the sum is the number of bytes that differ.
    int differing = 0;
    for (size_t i = 0; i < want.size(); ++i) differing += r.body[i] != want[i];
    EXPECT_EQ(differing, 1);
    // The header keeps the CRC of the true, whole object even for the ranged answer. A client that
    // computes its own over the full body therefore sees that something went wrong on the way.
    EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), std::to_string(varnok::oss::crc64(0, content)));
  }
  EXPECT_TRUE(get("flip.bin").body == content) << "flipCount used up";
}

TEST_F(EmulatorTest, ReplacesTheObjectWhileSendingIt) {
  std::string oldContent = randomBytes(200000, 8);
  std::string newContent = randomBytes(150000, 9);
  put("rep.bin", oldContent);
  std::string oldEtag = get("rep.bin").header("etag");
  Fault f;
  f.key = "rep.bin";
  // The swap happens with most of the 200000 bytes still to be sent, so an emulator that went back
  // to the file for the rest would mix old and new content. The new object also has another
  // length, 150000.
  f.replaceAfterBytes = 1000;
  f.replacement = newContent;
  emulator_->setFault(f);

  Reply during = get("rep.bin");
  EXPECT_EQ(during.status, 200);
  EXPECT_TRUE(during.body == oldContent) << "the running GET keeps the content it started with";
  EXPECT_EQ(during.header("etag"), oldEtag);

  Reply after = get("rep.bin");
  EXPECT_TRUE(after.body == newContent);
  EXPECT_NE(after.header("etag"), oldEtag);
  EXPECT_EQ(after.header("x-oss-hash-crc64ecma"), std::to_string(varnok::oss::crc64(0, newContent)));
  EXPECT_EQ(fs::file_size(root_ / "bucket" / "rep.bin"), newContent.size()) << "the real file is replaced";
  EXPECT_TRUE(get("rep.bin").body == newContent) << "the replacement happens once";
}

TEST_F(EmulatorTest, ThrottledBodiesArriveWholeAndNoFaster) {
  std::string content = randomBytes(100000, 10);
  put("slow.bin", content);
  Fault f;
  f.key = "slow.bin";
  f.throttleBytesPerSecond = 200000;
  emulator_->setFault(f);
  // Measured with the steady clock, which a change of the system time does not touch. The 450 ms
  // asked for below leave a tenth of the ideal 0.5 s for coarse pacing.
  auto started = std::chrono::steady_clock::now();
  Reply r = get("slow.bin");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.body == content);
  // Only a lower bound: half a second is what the rate allows at best.
  EXPECT_GE(elapsed, std::chrono::milliseconds(450));
}

// A fast start, then a drip: the bytes up to throttleAfterBytes come at
// once, the rest at the rate, and only as many bodies as throttleCount says.
TEST_F(EmulatorTest, DripsABodyAfterAFastStart) {
  std::string content = randomBytes(50000, 11);
  put("drip.bin", content);
  Fault f;
  f.key = "drip.bin";
  f.throttleBytesPerSecond = 20;
  // Of the 50000 bytes just the last ten are paced. At 20 bytes per second the whole body would
  // take 2500 s, so a start that is not fast shows at once.
  f.throttleAfterBytes = 49990;
  f.throttleCount = 1;
  emulator_->setFault(f);
  auto started = std::chrono::steady_clock::now();
  Reply r = get("drip.bin");
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.body == content);
  // Ten bytes at 20 bytes/s: about half a second; a lower bound only.
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(get("drip.bin").body == content);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30)) << "paced once only";
}

TEST_F(EmulatorTest, SendsContentMd5OnRequest) {
  put("m.txt", "abc");
  const std::string trueMd5 = "kAFQmDzST7DWlj99KOF/cg==";  // RFC 1321: MD5("abc")
  struct Case {
    const char* name;
    bool send;
    // Goes into contentMd5Override; nullopt leaves the header to `send` alone.
    std::optional<std::string> override;
    std::optional<std::string> want;  // nullopt: no header
  };
  // The third row has `send` off and still expects a header: a chosen text is sent on its own
  // account and need not be valid base64.
  const Case cases[] = {
      {"off", false, std::nullopt, std::nullopt},
      {"the true MD5", true, std::nullopt, trueMd5},
      {"a chosen text", false, std::string("not base64"), std::string("not base64")},
  };
  for (const Case& c : cases) {
    Fault f;
    f.key = "m.txt";
    f.sendContentMd5 = c.send;
    f.contentMd5Override = c.override;
    // Drops the CRC header, so the answer has no checksum besides the MD5 under test.
    f.omitCrc = true;
    emulator_->setFault(f);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(c.name) + " " + method);
      Call call;
      call.method = method;
      call.key = "m.txt";
      Reply r = send(call);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.hasHeader("x-oss-hash-crc64ecma"));
      EXPECT_EQ(r.hasHeader("content-md5"), c.want.has_value());
      if (c.want) {
        EXPECT_EQ(r.header("content-md5"), *c.want);
      }
    }
  }
}

TEST_F(EmulatorTest, OmitsTheChecksumAndIgnoresRangesOnRequest) {
  std::string content = "0123456789";
  put("o.txt", content);
  Fault f;
  f.key = "o.txt";
  f.omitCrc = true;
  f.ignoreRange = true;
  emulator_->setFault(f);
  // HTTP lets a server ignore Range and send everything with 200. The fault has to win even over
  // the standard range rules, which would otherwise give two bytes with 206.
  Reply r = get("o.txt", {{"Range", "bytes=2-3"}, {"x-oss-range-behavior", "standard"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_FALSE(r.hasHeader("x-oss-hash-crc64ecma"));
  EXPECT_FALSE(r.hasHeader("content-range"));
  emulator_->clearFaults();
  r = get("o.txt", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.hasHeader("x-oss-hash-crc64ecma"));
}

TEST_F(EmulatorTest, SendsTheChosenChecksumTextInsteadOfTheTrueOne) {
  // These nine digits are the customary input for checking a CRC implementation.
  std::string content = "123456789";
  put("c.txt", content);
  const std::string trueCrc = std::to_string(varnok::oss::crc64(0, content));
  // Texts a client must not take for the object's CRC, and one it must.
  const char* texts[] = {"abc", "995DC9BBDF1939FA", "0x995DC9BBDF1939FA", "18446744073709551616", "-1", "",
                         "11051210869376104954"};
  // The hexadecimal texts spell the same value as the decimal one at the end, so they differ from
  // the true CRC in form alone. 18446744073709551616 is 2 to the 64th, one more than an unsigned
  // 64-bit number can hold.
  for (const char* text : texts) {
    Fault f;
    f.key = "c.txt";
    f.crcHeaderOverride = text;
    emulator_->setFault(f);
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " \"" + text + "\"");
      Call c;
      c.method = method;
      c.key = "c.txt";
      Reply r = send(c);
      EXPECT_EQ(r.status, 200);
      // Needed for the empty text: header returns "" for a missing header too, so the comparison
      // below could pass without one.
      ASSERT_TRUE(r.hasHeader("x-oss-hash-crc64ecma"));
      EXPECT_EQ(r.header("x-oss-hash-crc64ecma"), text);
      EXPECT_EQ(r.body, std::string(method) == "GET" ? content : "");
    }
  }
  Fault both;
  both.key = "c.txt";
  both.crcHeaderOverride = "abc";
  both.omitCrc = true;
  emulator_->setFault(both);
  EXPECT_FALSE(get("c.txt").hasHeader("x-oss-hash-crc64ecma")) << "omitCrc wins";
  emulator_->clearFaults();
  EXPECT_EQ(get("c.txt").header("x-oss-hash-crc64ecma"), trueCrc);
}

// Answers that break what a client relies on: a coding never asked for,
// headers beyond reason, padded documents, a body short of its Content-Range.
// Each object has a storage class (Standard unless set), shown by listings
// and HEAD. A cold class refuses GET with InvalidObjectState until the object
// is restored; a restored one keeps its class. The class belongs to the key.
TEST_F(ListingTest, StorageClassesAndRestore) {
  for (const char* key : {"a", "b", "c", "d", "e"}) put(key, std::string("body of ") + key);
  emulator_->setStorageClass("bucket", "a", "Archive");
  // The last argument marks the object as restored, which makes it readable although its class is
  // a cold one.
  emulator_->setStorageClass("bucket", "b", "ColdArchive", true);
  emulator_->setStorageClass("bucket", "c", "DeepColdArchive");
  emulator_->setStorageClass("bucket", "d", "IA");
  struct Case {
    const char* key;
    const char* storageClass;
    long getStatus;
    const char* getCode;
    bool restoreHeader;
  };
  // The rows stand in key order, because the loop compares row i with entry i of the listing. Of
  // the classes tried, IA and Standard can be read without a restore.
  const Case cases[] = {
      {"a", "Archive", 403, "InvalidObjectState", false},
      {"b", "ColdArchive", 200, "", true},
      {"c", "DeepColdArchive", 403, "InvalidObjectState", false},
      {"d", "IA", 200, "", false},
      {"e", "Standard", 200, "", false},
  };
  const Listing listing = list({});
  ASSERT_EQ(listing.status, 200);
  ASSERT_EQ(listing.keys.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    EXPECT_EQ(listing.storageClasses[i], c.storageClass);
    Call head;
    head.method = "HEAD";
    head.key = c.key;
    const Reply described = send(head);
    // A cold object can still be described; it is GET that is refused.
    EXPECT_EQ(described.status, 200);
    EXPECT_EQ(described.header("x-oss-storage-class"), c.storageClass);
    EXPECT_EQ(described.hasHeader("x-oss-restore"), c.restoreHeader);
    const Reply got = get(c.key);
    EXPECT_EQ(got.status, c.getStatus);
    EXPECT_EQ(got.code(), c.getCode);
    if (c.getStatus == 200) {
      EXPECT_EQ(got.body, std::string("body of ") + c.key);
    }
  }

  // A new version keeps the class; faults cleared keep it too; setting
  // Standard, or restoring, makes the object readable.
  put("a", "new body");
  emulator_->clearFaults();
  EXPECT_EQ(get("a").code(), "InvalidObjectState");
  // Setting the class again, now as restored, opens the object without changing its class.
  emulator_->setStorageClass("bucket", "a", "Archive", true);
  EXPECT_EQ(get("a").body, "new body");
  emulator_->setStorageClass("bucket", "c", "Standard");
  EXPECT_EQ(get("c").status, 200);
  // Index 2 is "c", as the listing holds the keys a to e in order.
  EXPECT_EQ(list({}).storageClasses[2], "Standard");
}

TEST_F(ListingTest, ShapesAnswersAsAFaultSays) {
  const std::string content = "0123456789abcdefghij";
  put("s/o.txt", content);
  Call object;
  object.key = "s/o.txt";
  // Copied from object, so both ask for the same key and differ in the method alone.
  Call head = object;
  head.method = "HEAD";
  Call listing;
  listing.query = {{"list-type", "2"}, {"prefix", "s/o.txt"}};
  struct Case {
    const char* name;
    Fault fault;
    Call call;
    Pairs headers;       // request headers
    long wantStatus;
    Pairs wantHeaders;   // headers the answer must carry, with their values
    std::string wantBody;  // "" for HEAD
    size_t wantBlanks;     // blanks before the document's closing tag
  };
  // Just the header claims gzip: the cases below look for the plain text in the body and must find
  // it.
  Fault gzip;
  gzip.contentEncoding = "gzip";
  Fault padHeaders;
  // Three headers of five bytes each: x-oss-meta-pad-0 to x-oss-meta-pad-2, each with the value
  // "vvvvv".
  padHeaders.padHeaderCount = 3;
  padHeaders.padHeaderBytes = 5;
  Fault padXml;
  padXml.padXmlBytes = 100000;
  // Starts as a copy of padXml, so the injected 503 document is padded with the same 100000
  // blanks.
  Fault padError = padXml;
  padError.errorStatus = 503;
  padError.errorCount = 1;
  Fault shortRange;
  // bytes=2-11 asks for ten bytes. Less three, the seven bytes "2345678" are sent and
  // Content-Length says 7, while Content-Range still claims 2-11. The transfer itself therefore
  // succeeds and just the two headers disagree.
  shortRange.shortenRangedBodyBy = 3;
  const Case cases[] = {
      {"coded GET", gzip, object, {}, 200, {{"content-encoding", "gzip"}}, content, 0},
      {"coded HEAD", gzip, head, {}, 200, {{"content-encoding", "gzip"}}, "", 0},
      {"coded listing", gzip, listing, {}, 200, {{"content-encoding", "gzip"}}, "<Key>s/o.txt</Key>", 0},
      {"padding headers on HEAD", padHeaders, head, {}, 200,
       {{"x-oss-meta-pad-0", "vvvvv"}, {"x-oss-meta-pad-2", "vvvvv"}}, "", 0},
      {"padding headers on a listing", padHeaders, listing, {}, 200, {{"x-oss-meta-pad-1", "vvvvv"}},
       "<Key>s/o.txt</Key>", 0},
      {"padded listing", padXml, listing, {}, 200, {}, "<Key>s/o.txt</Key>", 100000},
      {"padded error document", padError, object, {}, 503, {},
       "<Code>ServiceUnavailable</Code>", 100000},
      {"ranged body short of its range", shortRange, object,
       {{"Range", "bytes=2-11"}}, 206, {{"content-range", "bytes 2-11/20"}, {"content-length", "7"}},
       content.substr(2, 7), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, since the key is filled in here for all cases. One key serves objects and listings,
    // because the listing's prefix is the full name s/o.txt.
    Fault fault = c.fault;
    fault.key = "s/o.txt";
    emulator_->setFault(fault);
    Call call = c.call;
    call.headers = c.headers;
    Reply r = send(call);
    ASSERT_EQ(r.transportError, "");
    EXPECT_EQ(r.status, c.wantStatus);
    for (const auto& [name, value] : c.wantHeaders) EXPECT_EQ(r.header(name), value) << name;
    if (c.call.method == "HEAD") {
      EXPECT_EQ(r.body, "");
    } else if (c.wantBlanks == 0) {
      EXPECT_NE(r.body.find(c.wantBody), std::string::npos) << r.body;
      // Containing the text is not enough for a range: a body that had not been shortened would
      // contain it too.
      if (c.wantStatus == 206) {
        EXPECT_EQ(r.body, c.wantBody);
      }
    } else {
      // Still a whole document, blanks and all.
      EXPECT_NE(r.body.find(c.wantBody), std::string::npos);
      EXPECT_NE(r.body.find(std::string(c.wantBlanks, ' ') + "</"), std::string::npos);
      pugi::xml_document doc;
      EXPECT_TRUE(doc.load_string(r.body.c_str()));
    }
  }
  emulator_->clearFaults();
  Reply plain = send(listing);
  EXPECT_FALSE(plain.hasHeader("content-encoding"));
  EXPECT_FALSE(plain.hasHeader("x-oss-meta-pad-0"));
  EXPECT_EQ(plain.body.find("   </"), std::string::npos);
}

TEST_F(ListingTest, ServesOverriddenListingPagesVerbatim) {
  put("h/real.txt", "v");
  // Well-formed XML with content no honest listing would have: a key that climbs out of its folder
  // and a negative size. It has to reach the client unchanged.
  const std::string first =
      "<?xml version=\"1.0\"?><ListBucketResult><Prefix>h/</Prefix><IsTruncated>true</IsTruncated>"
      "<NextContinuationToken>2</NextContinuationToken><Contents><Key>h/../../etc/passwd</Key>"
      "<Size>-5</Size></Contents></ListBucketResult>";
  // The length is given outright: 15 characters and two raw bytes. 0xFF does not occur in UTF-8,
  // so the page is broken as text as well as XML.
  const std::string second = std::string("not xml at all \x01\xff", 17);
  emulator_->setListingOverride("bucket", "h/", {first, second});
  // list would take the page apart; raw hands back the reply as it came, so the bytes can be
  // compared.
  auto raw = [&](Pairs query) {
    Call call;
    call.query = std::move(query);
    call.query.emplace_back("list-type", "2");
    return send(call);
  };

  Reply r = raw({{"prefix", "h/"}, {"max-keys", "1"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "application/xml");
  EXPECT_EQ(r.body, first);
  EXPECT_EQ(raw({{"prefix", "h/"}, {"continuation-token", "2"}}).body, second);
  // For overridden pages the token is the page number, and with two pages "2" is the one valid
  // token. "3" lies past the end, "1" is the page that is asked for without a token, and the
  // others are no numbers.
  for (const char* token : {"3", "1", "x", ""}) {
    SCOPED_TRACE(token);
    Reply bad = raw({{"prefix", "h/"}, {"continuation-token", token}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.code(), "InvalidArgument");
  }
  // The override belongs to the exact prefix "h/"; "h/r" lies below it and still gets the real
  // keys.
  EXPECT_EQ(list({{"prefix", "h/r"}}).keys, std::vector<std::string>{"h/real.txt"}) << "another prefix";

  // Fails the second page once; the repeated request after it gets the overridden page again.
  emulator_->failListingPage(2, 1);
  EXPECT_EQ(raw({{"prefix", "h/"}, {"continuation-token", "2"}}).status, 500) << "listing faults still apply";
  EXPECT_EQ(raw({{"prefix", "h/"}, {"continuation-token", "2"}}).body, second);

  // An empty list of pages takes the override away.
  emulator_->setListingOverride("bucket", "h/", {});
  EXPECT_EQ(list({{"prefix", "h/"}}).keys, std::vector<std::string>{"h/real.txt"}) << "removed";
  emulator_->setListingOverride("bucket", "h/", {first});
  emulator_->clearFaults();
  EXPECT_EQ(list({{"prefix", "h/"}}).keys, std::vector<std::string>{"h/real.txt"}) << "cleared with the faults";
}

TEST_F(ListingTest, FailsTheChosenListingPage) {
  for (int i = 0; i < 6; ++i) put("f/" + std::to_string(i), "v");
  // Without a count the page goes on failing, as the two attempts below show. The first page is
  // not affected and still supplies a token.
  emulator_->failListingPage(2);
  Listing first = list({{"prefix", "f/"}, {"max-keys", "2"}});
  ASSERT_EQ(first.status, 200);
  Pairs second = {{"prefix", "f/"}, {"max-keys", "2"}, {"continuation-token", first.nextToken}};
  for (int attempt = 0; attempt < 2; ++attempt) {
    Listing l = list(second);
    EXPECT_EQ(l.status, 500);
    EXPECT_EQ(l.code, "InternalError");
  }
  // Takes the place of the unlimited failure set above, so one more request fails and the next
  // succeeds.
  emulator_->failListingPage(2, 1);
  EXPECT_EQ(list(second).status, 500);
  EXPECT_EQ(list(second).status, 200) << "the count is used up";
  emulator_->failListingPage(1);
  EXPECT_EQ(list({{"prefix", "f/"}}).status, 500);
  emulator_->clearFaults();
  EXPECT_EQ(list({{"prefix", "f/"}}).status, 200);
}

TEST_F(ListingTest, SlowsDownTheNextListingRequests) {
  put("s/a", "v");
  emulator_->slowDownListings(2);
  // The two requests use different prefixes, and one of them matches no key, yet both are slowed
  // down: the count is shared by all listings and not kept per prefix.
  for (const Pairs& query : {Pairs{{"prefix", "s/"}}, Pairs{{"prefix", "other/"}}}) {
    Listing l = list(query);
    EXPECT_EQ(l.status, 503);
    EXPECT_EQ(l.code, "SlowDown");
  }
  EXPECT_EQ(list({{"prefix", "s/"}}).status, 200) << "the count is used up";
  // All five are still unused when the faults are cleared, so a success right after shows that the
  // count itself is reset.
  emulator_->slowDownListings(5);
  emulator_->clearFaults();
  EXPECT_EQ(list({{"prefix", "s/"}}).status, 200) << "cleared with the faults";
}

}  // namespace
}  // namespace oss_emulator
