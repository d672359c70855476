/*
 * Pins down how an endpoint setting becomes the URL of a request. Text is parsed into scheme,
 * host, port and a path-style flag, region and bucket names are checked, and the URL builder puts
 * the bucket either in front of the host or first in the path, depending on that flag. The last
 * test changes an environment variable, which the whole process shares, so it runs in a fixture
 * that puts the old value back.
 */
#include "oss/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "oss/client.h"

namespace varnok::oss {
namespace {

TEST(Endpoint, ParsesAcceptedForms) {
  struct Case {
    std::string text;
    std::string scheme;
    std::string host;
    std::string port;
    bool pathStyle;
  };
  // Without a scheme the result is https; a given scheme comes out in lower case, while the host
  // keeps its spelling. IP literals and the bare name localhost, in either case, select path
  // style, since a bucket label cannot go in front of an IP address. A name that merely ends in
  // .localhost does not.
  const std::vector<Case> cases = {
      {"oss-cn-hangzhou.aliyuncs.com", "https", "oss-cn-hangzhou.aliyuncs.com", "", false},
      {"https://oss-cn-hangzhou.aliyuncs.com/", "https", "oss-cn-hangzhou.aliyuncs.com", "",
       false},
      {"HTTP://oss.example.com:8080", "http", "oss.example.com", "8080", false},
      {"http://127.0.0.1:9000", "http", "127.0.0.1", "9000", true},
      {"10.1.2.3", "https", "10.1.2.3", "", true},
      {"localhost:65535", "https", "localhost", "65535", true},
      {"LocalHost", "https", "LocalHost", "", true},
      {"[::1]:9000", "https", "[::1]", "9000", true},
      {"http://[fe80::1]", "http", "[fe80::1]", "", true},
      {"emu.localhost:1", "https", "emu.localhost", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ep = parseEndpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << ep.error().message();
    EXPECT_EQ(ep->scheme, c.scheme);
    EXPECT_EQ(ep->host, c.host);
    EXPECT_EQ(ep->port, c.port);
    EXPECT_EQ(ep->pathStyle, c.pathStyle);
  }
}

TEST(Endpoint, RejectsAnythingThatCouldChangeTheTarget) {
  // Ports must be plain digits from 1 to 65535, so 0, 65536 and +80 fail, as does a colon with
  // nothing after it, also behind a bracketed address.
  const std::vector<std::string> cases = {
      "",
      "https://",
      "host/path",
      "host:80/x",
      "user@host",
      "https://user:pw@host",
      "host?x=1",
      "host#frag",
      "host name",
      "host\n",
      "ftp://host",
      "host:",
      "host:abc",
      "host:0",
      "host:65536",
      "host:+80",
      "a..b",
      ".host",
      "host.",
      "[::1",
      "[::1]x",
      "[zz::1]",
      "[::1]:",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto ep = parseEndpoint(text);
    ASSERT_FALSE(ep.has_value()) << ep->host;
    EXPECT_TRUE(ep.error().message().starts_with("oss: invalid endpoint \""))
        << ep.error().message();
  }
}

TEST(Endpoint, ChecksRegionAndBucketNames) {
  struct Case {
    std::string text;
    bool region;  // valid as a region
    bool bucket;  // valid as a bucket
  };
  // The two checks part ways here just for one and two characters: a bucket needs at least three,
  // a region one. Both accept 63 and refuse 64.
  const std::vector<Case> cases = {
      {"cn-hangzhou", true, true},
      {"ap-southeast-1", true, true},
      {"a", true, false},
      {"ab", true, false},
      {"abc", true, true},
      {std::string(63, 'a'), true, true},
      {std::string(64, 'a'), false, false},
      {"", false, false},
      {"-cn", false, false},
      {"cn-", false, false},
      {"CN-HANGZHOU", false, false},
      {"cn.hangzhou", false, false},
      {"evil.example/", false, false},
      {"x@evil", false, false},
      {"cn_hangzhou", false, false},
      {"cn hangzhou", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto region = checkRegion(c.text);
    EXPECT_EQ(region.has_value(), c.region);
    if (!region) {
      EXPECT_EQ(region.error().message(), "oss: invalid region \"" + c.text + "\"");
    }
    auto bucket = checkBucket(c.text);
    EXPECT_EQ(bucket.has_value(), c.bucket);
    if (!bucket) {
      EXPECT_EQ(bucket.error().message(), "oss: invalid bucket name \"" + c.text + "\"");
    }
  }
}

TEST(Endpoint, ErrorTextsDoNotCarryControlCharacters) {
  // The hex escape ends at the bracket, which is no hex digit, so the input holds one ESC byte
  // followed by [2J, a terminal's clear-screen sequence. That byte becomes one question mark and
  // the rest stays readable.
  auto region = checkRegion("cn\x1b[2J");
  ASSERT_FALSE(region.has_value());
  EXPECT_EQ(region.error().message(), "oss: invalid region \"cn?[2J\"");
}

TEST(Endpoint, BuildsRequestUrls) {
  Endpoint virtualHosted{"https", "oss-cn-hangzhou.aliyuncs.com", "", false};
  Endpoint pathStyle{"http", "127.0.0.1", "9000", true};
  struct Case {
    const char* name;
    const Endpoint& endpoint;
    std::string key;
    std::string query;
    std::string want;
  };
  // Key bytes outside the unreserved characters and the slash are percent-encoded one by one, a
  // space as %20 rather than a plus. The query is taken as already encoded: a%2F comes out the
  // same, not as a%252F. An empty key still leaves the slash before the question mark.
  const std::vector<Case> cases = {
      {"object, virtual-hosted", virtualHosted, "1234+-/123/1.txt", "",
       "https://bkt.oss-cn-hangzhou.aliyuncs.com/1234%2B-/123/1.txt"},
      {"object, path style", pathStyle, "key+ 123/test.data", "",
       "http://127.0.0.1:9000/bkt/key%2B%20123/test.data"},
      {"bucket with query, virtual-hosted", virtualHosted, "", "list-type=2",
       "https://bkt.oss-cn-hangzhou.aliyuncs.com/?list-type=2"},
      {"bucket with query, path style", pathStyle, "", "list-type=2&prefix=a%2F",
       "http://127.0.0.1:9000/bkt/?list-type=2&prefix=a%2F"},
      {"reserved characters", virtualHosted, "100%?#~.csv", "",
       "https://bkt.oss-cn-hangzhou.aliyuncs.com/100%25%3F%23~.csv"},
      {"non-ASCII", virtualHosted, "\xE4\xBA\xA4\xE4\xBB\x98/a b.csv", "",
       "https://bkt.oss-cn-hangzhou.aliyuncs.com/%E4%BA%A4%E4%BB%98/a%20b.csv"},
      {"slashes kept as they are", pathStyle, "a//b/./../c/", "",
       "http://127.0.0.1:9000/bkt/a//b/./../c/"},
      {"a key cannot reach another host", virtualHosted, "@evil.example/x", "",
       "https://bkt.oss-cn-hangzhou.aliyuncs.com/%40evil.example/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requestUrl(c.endpoint, "bkt", c.key, c.query), c.want);
  }
}

// Restores VARNOK_OSS_ENDPOINT when the test ends.
class EndpointEnvTest : public ::testing::Test {
 protected:
  // Copies the text, because a later setenv may invalidate the pointer from getenv. An empty
  // optional means the variable was unset, which TearDown must tell apart from set but empty.
  void SetUp() override {
    if (const char* old = std::getenv("VARNOK_OSS_ENDPOINT")) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("VARNOK_OSS_ENDPOINT", saved_->c_str(), 1);
    } else {
      ::unsetenv("VARNOK_OSS_ENDPOINT");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(EndpointEnvTest, EndpointForRegion) {
  ::unsetenv("VARNOK_OSS_ENDPOINT");
  // The build-time pattern with the region filled in, giving a usable host.
  std::string want = endpointForRegion("cn-shanghai");
  EXPECT_NE(want.find("cn-shanghai"), std::string::npos) << want;
  EXPECT_EQ(want.find("%s"), std::string::npos) << want;
  EXPECT_TRUE(parseEndpoint(want).has_value()) << want;

  ::setenv("VARNOK_OSS_ENDPOINT", "", 1);
  EXPECT_EQ(endpointForRegion("cn-shanghai"), want) << "an empty setting is no setting";

  ::setenv("VARNOK_OSS_ENDPOINT", "http://127.0.0.1:9000", 1);
  // The setting is returned as it stands, without the region being worked into it.
  EXPECT_EQ(endpointForRegion("cn-shanghai"), "http://127.0.0.1:9000");
}

}  // namespace
}  // namespace varnok::oss
