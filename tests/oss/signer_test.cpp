/*
 * Pins the version-4 request signing to known results, stage by stage. A SigningInput goes through
 * canonicalRequest, then stringToSign, which holds a hash of the canonical text, then
 * authorizationHeader, which adds the signature. Comparing the stages separately shows where a
 * mismatch begins, since one wrong byte early on changes the later hashes completely. Other tests
 * cover the helpers beneath: path and query encoding, decoding, date formatting and the access key
 * check.
 */
#include "oss/signer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varnok::oss {
namespace {

// The request shared by the published version-4 vectors: a PUT with headers
// that must and must not be signed and query names whose raw and encoded sort
// orders differ.
SigningInput vectorRequest(std::string ossDate) {
  // The date goes in twice, as ossDate and as the x-oss-date header. Both must hold the same text,
  // because the string to sign and the canonical headers would otherwise disagree.
  SigningInput in;
  in.method = "PUT";
  in.bucket = "bucket";
  in.key = "1234+-/123/1.txt";
  in.region = "cn-hangzhou";
  in.accessKeyId = "ak";
  in.accessKeySecret = "sk";
  in.ossDate = ossDate;
  // content-type and the x-oss- headers are signed by default. abc, ZAbc and XYZ are not, and
  // enter the signature when additionalHeaders names them.
  in.headers = {{"x-oss-head1", "value"},
                {"abc", "value"},
                {"ZAbc", "value"},
                {"XYZ", "value"},
                {"content-type", "text/plain"},
                {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
                {"x-oss-date", ossDate}};
  // Sorted raw, the first characters run "+" (0x2B), "p" (0x70), "|" (0x7C). Once encoded, "|"
  // becomes %7C and starts with "%" (0x25), so it moves ahead of "p".
  in.query = {{"param1", "value1"}, {"+param1", "value3"}, {"|param1", "value4"},
              {"+param2", ""},      {"|param2", ""},       {"param2", ""}};
  return in;
}

// Pairs are sorted after encoding, and a parameter with an empty value is written without "=".
constexpr const char* kVectorQuery =
    "%2Bparam1=value3&%2Bparam2&%7Cparam1=value4&%7Cparam2&param1=value1&param2";

TEST(Signer, PlainVector) {
  SigningInput in = vectorRequest(formatOssDate(1702743657));
  // Stops early on a wrong date, which would make the comparisons below fail without pointing to
  // the cause.
  ASSERT_EQ(in.ossDate, "20231216T162057Z");
  // Of the two empty lines before the payload line, the first closes the header block and the
  // second is the empty list of additional headers. In the path "+" becomes %2B while "/" stays.
  EXPECT_EQ(canonicalRequest(in), std::string("PUT\n"
                                              "/bucket/1234%2B-/123/1.txt\n") +
                                      kVectorQuery +
                                      "\n"
                                      "content-type:text/plain\n"
                                      "x-oss-content-sha256:UNSIGNED-PAYLOAD\n"
                                      "x-oss-date:20231216T162057Z\n"
                                      "x-oss-head1:value\n"
                                      "\n"
                                      "\n"
                                      "UNSIGNED-PAYLOAD");
  // Four lines: algorithm, timestamp, scope, and the SHA-256 of the canonical request in hex. The
  // scope begins with the day, the first eight characters of the timestamp.
  EXPECT_EQ(stringToSign(in),
            "OSS4-HMAC-SHA256\n"
            "20231216T162057Z\n"
            "20231216/cn-hangzhou/oss/aliyun_v4_request\n"
            "f4613657f1b108998e8dbd10a1aa5da621dc2c6e02c9ddec0f163664848704c4");
  // With no additional headers the AdditionalHeaders part is left out altogether, not written
  // empty.
  EXPECT_EQ(authorizationHeader(in),
            "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
            "Signature=e21d18daa82167720f9b1047ae7e7f1ce7cb77a31e8203a7d5f4624fa0284afe");
}

TEST(Signer, SecurityTokenVector) {
  SigningInput in = vectorRequest(formatOssDate(1702784856));
  ASSERT_EQ(in.ossDate, "20231217T034736Z");
  // Appended after x-oss-date, yet expected after x-oss-head1: headers are sorted by name,
  // whatever order they were added in. The x-oss- prefix is enough to have the token signed.
  in.headers.emplace_back("x-oss-security-token", "token");
  EXPECT_EQ(canonicalRequest(in), std::string("PUT\n"
                                              "/bucket/1234%2B-/123/1.txt\n") +
                                      kVectorQuery +
                                      "\n"
                                      "content-type:text/plain\n"
                                      "x-oss-content-sha256:UNSIGNED-PAYLOAD\n"
                                      "x-oss-date:20231217T034736Z\n"
                                      "x-oss-head1:value\n"
                                      "x-oss-security-token:token\n"
                                      "\n"
                                      "\n"
                                      "UNSIGNED-PAYLOAD");
  EXPECT_EQ(stringToSign(in),
            "OSS4-HMAC-SHA256\n"
            "20231217T034736Z\n"
            "20231217/cn-hangzhou/oss/aliyun_v4_request\n"
            "69494678fb11579d4ee12996e2796d9e2ba43c34aa4c723c4aec018f3d6b86b8");
  EXPECT_EQ(authorizationHeader(in),
            "OSS4-HMAC-SHA256 Credential=ak/20231217/cn-hangzhou/oss/aliyun_v4_request,"
            "Signature=b94a3f999cf85bcdc00d332fbd3734ba03e48382c36fa4d5af5df817395bd9ea");
}

TEST(Signer, AdditionalHeadersVector) {
  // Compared with the plain vector, abc and zabc join the headers in sorted order, and the
  // formerly empty line now lists them. XYZ is in the request but was not asked for, so it stays
  // out.
  const std::string wantCanonical = std::string("PUT\n"
                                                "/bucket/1234%2B-/123/1.txt\n") +
                                    kVectorQuery +
                                    "\n"
                                    "abc:value\n"
                                    "content-type:text/plain\n"
                                    "x-oss-content-sha256:UNSIGNED-PAYLOAD\n"
                                    "x-oss-date:20231216T172512Z\n"
                                    "x-oss-head1:value\n"
                                    "zabc:value\n"
                                    "\n"
                                    "abc;zabc\n"
                                    "UNSIGNED-PAYLOAD";
  const std::string wantAuth =
      "OSS4-HMAC-SHA256 Credential=ak/20231216/cn-hangzhou/oss/aliyun_v4_request,"
      "AdditionalHeaders=abc;zabc,"
      "Signature=4a4183c187c07c8947db7620deb0a6b38d9fbdd34187b6dbaccb316fa251212f";
  // Names signed by default and names absent from the request drop out of the list.
  const std::vector<std::vector<std::string>> requests = {
      {"ZAbc", "abc"}, {"x-oss-no-exist", "ZAbc", "x-oss-head1", "abc"}, {"abc", "ZABC", "abc"}};
  // The three lists differ in order, case, duplicates and needless names, yet must reduce to
  // "abc;zabc" and so to one signature.
  for (const auto& additional : requests) {
    SCOPED_TRACE(testing::Message() << additional.size() << " names requested");
    SigningInput in = vectorRequest(formatOssDate(1702747512));
    in.additionalHeaders = additional;
    EXPECT_EQ(canonicalRequest(in), wantCanonical);
    EXPECT_EQ(stringToSign(in),
              "OSS4-HMAC-SHA256\n"
              "20231216T172512Z\n"
              "20231216/cn-hangzhou/oss/aliyun_v4_request\n"
              "16b86004ed2cc3406dd7a13081bd940ef6a5ad49e508da2d4fdf84e8a5dd2145");
    EXPECT_EQ(authorizationHeader(in), wantAuth);
  }
}

TEST(Signer, HeaderValuesAreTrimmedAndNamesLowerCased) {
  SigningInput a = vectorRequest("20231216T162057Z");
  // A copy, so the two requests differ just in the header rewritten below.
  SigningInput b = a;
  for (auto& [name, value] : b.headers) {
    if (name == "x-oss-head1") {
      name = "X-OSS-Head1";
      value = "  value\t";
    }
  }
  // Equal canonical text means equal signatures, so a caller's spelling of a name or padding
  // around a value cannot change the result.
  EXPECT_EQ(canonicalRequest(a), canonicalRequest(b));
}

TEST(Signer, CanonicalUriKeepsTheBucket) {
  struct Case {
    const char* name;
    std::string bucket;
    std::string key;
    std::string wantUri;
  };
  // A bucket without a key keeps its trailing slash. Repeated slashes stay, since "a//b/" and
  // "a/b/" name different objects.
  const Case cases[] = {
      {"object", "bucket", "a b/c.txt", "/bucket/a%20b/c.txt"},
      {"bucket level", "bucket", "", "/bucket/"},
      {"no bucket", "", "", "/"},
      {"repeated and trailing slashes", "bucket", "a//b/", "/bucket/a//b/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SigningInput in;
    in.method = "GET";
    in.bucket = c.bucket;
    in.key = c.key;
    in.ossDate = "20240101T000000Z";
    std::string request = canonicalRequest(in);
    // The search starts at index 4, just past "GET\n", so it finds the end of the second line and
    // the substring covers method and URI.
    EXPECT_EQ(request.substr(0, request.find('\n', 4)), "GET\n" + c.wantUri);
  }
}

TEST(Signer, QueryEncodingAndOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> query;
    std::string want;
  };
  // The listing parameters are given unsorted and must come out in name order. Here "/" becomes
  // %2F, unlike in a path, and a space becomes %20 rather than "+".
  const Case cases[] = {
      {"listing",
       {{"list-type", "2"}, {"prefix", "a/"}, {"delimiter", "/"}, {"encoding-type", "url"}},
       "delimiter=%2F&encoding-type=url&list-type=2&prefix=a%2F"},
      {"space plus tilde", {{"prefix", "a b+c~"}}, "prefix=a%20b%2Bc~"},
      {"bare name for an empty value", {{"acl", ""}}, "acl"},
      {"none", {}, ""},
      {"utf-8 bytes", {{"prefix", "交付/"}}, "prefix=%E4%BA%A4%E4%BB%98%2F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalQueryString(c.query), c.want);
  }
}

TEST(Signer, PathEncodingOfKeys) {
  struct Case {
    std::string key;
    std::string want;
  };
  // Dot segments stay as they are, because "a/./b/../c" is a key of its own and not a path to
  // resolve. The NUL is appended as a char, since a string literal passed as const char* would end
  // at it.
  const Case cases[] = {
      {"1234+-/123/1.txt", "/1234%2B-/123/1.txt"},
      {"key+ 123/test.data", "/key%2B%20123/test.data"},
      {"交付/a b.csv", "/%E4%BA%A4%E4%BB%98/a%20b.csv"},
      {"100%?#~.csv", "/100%25%3F%23~.csv"},
      {"a/./b/../c", "/a/./b/../c"},
      {std::string("nl\nnul") + '\0' + "x", "/nl%0Anul%00x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(encodePath("/" + c.key), c.want);
    // Decoding must undo the encoding byte for byte, including the newline and the NUL.
    EXPECT_EQ(percentDecode(c.want), "/" + c.key);
  }
  // The query encoder differs from the path encoder in escaping "/".
  EXPECT_EQ(encodeQuery("a/b"), "a%2Fb");
}

TEST(Signer, PercentDecoding) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // Decoding has no failure result: a "%" without two hex digits after it is copied and scanning
  // goes on. In "%zz%41" the first "%" stays and %41 still becomes "A". The length 3 in the last
  // case keeps the bytes after the NUL.
  const Case cases[] = {
      {"plus stays plus", "a+b%2Bc", "a+b+c"},
      {"lower-case hex", "%e6%8a%a5", "报"},
      {"slash unencoded or encoded", "a/b%2Fc", "a/b/c"},
      {"lone percent kept", "100%", "100%"},
      {"percent with one digit kept", "%4", "%4"},
      {"percent with non-hex kept", "%zz%41", "%zzA"},
      {"nul byte", "a%00b", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(percentDecode(c.input), c.want);
  }
}

// A key id from a transfer code may carry "\r\n": the header value must
// still be one line, and the check names the value without showing it.
TEST(Signer, ControlCharactersNeverReachTheAuthorizationHeader) {
  struct Case {
    const char* name;
    std::string id;
    std::string secret;
    const char* wantError;  // nullptr: accepted
    // The id as it must appear in the header: control characters are percent-encoded, so "\r\n"
    // becomes %0D%0A, while the colon and space remain.
    const char* wantCredential;
  };
  // In the last case the secret ends in the UTF-8 bytes of U+0085, a control in Unicode. It is
  // accepted because the rule looks at single bytes below 0x20 and at 0x7F.
  const Case cases[] = {
      {"plain", "LTGN7rNoJdSdWaGaSbFlWuPs", "secret", nullptr, "LTGN7rNoJdSdWaGaSbFlWuPs"},
      {"line break in the id", "AKID\r\nX-Injected: yes", "secret",
       "oss: access key id holds a control character", "AKID%0D%0AX-Injected: yes"},
      {"DEL in the id", "AK\x7f", "secret", "oss: access key id holds a control character",
       "AK%7F"},
      {"tab in the secret", "AK", "se\tcret", "oss: access key secret holds a control character",
       "AK"},
      {"non-ASCII is no control", "AK\xC3\xA9", "s\xC2\x85", nullptr, "AK\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<void> checked = checkAccessKey(c.id, c.secret);
    if (c.wantError == nullptr) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message(), c.wantError);
    }
    // The header is built even for keys the check refused, to show that its escaping does not rely
    // on the check having run.
    SigningInput in = vectorRequest(formatOssDate(1702743657));
    in.accessKeyId = c.id;
    in.accessKeySecret = c.secret;
    const std::string header = authorizationHeader(in);
    // Compared up to the scope, since the signature after it varies with the secret.
    EXPECT_TRUE(header.starts_with(std::string("OSS4-HMAC-SHA256 Credential=") + c.wantCredential +
                                   "/20231216/cn-hangzhou/oss/aliyun_v4_request"))
        << header;
    // The cast matters where char is signed: 0xC3 would be negative there and be counted as below
    // 0x20.
    EXPECT_EQ(std::count_if(header.begin(), header.end(),
                            [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }),
              0);
  }
}

TEST(Signer, FormatsUtcDates) {
  EXPECT_EQ(formatOssDate(0), "19700101T000000Z");
  // 2000 is divisible by 400 and so a leap year, although most century years are not.
  EXPECT_EQ(formatOssDate(951782400), "20000229T000000Z");  // leap day
  // 4102444799 is above 2147483647, so a signed 32-bit time would overflow here.
  EXPECT_EQ(formatOssDate(4102444799), "20991231T235959Z");
}

}  // namespace
}  // namespace varnok::oss
