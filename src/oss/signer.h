// Request signing, version 4 (OSS4-HMAC-SHA256), and the URI encodings it needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/strings.h"

namespace varnok::oss {

// Path encoding: keeps A-Z a-z 0-9 - _ . ~ and "/", writes every other byte as
// %XY with upper-case hex.
std::string encodePath(std::string_view raw);
// Query encoding: as encodePath, but "/" is encoded too.
std::string encodeQuery(std::string_view raw);
// Plain percent-decoding (base/strings.h), for the listing's keys.
using varnok::percentDecode;

struct SigningInput {
  std::string method;  // upper case
  std::string bucket;  // may be empty
  std::string key;     // raw key, may be empty
  std::vector<std::pair<std::string, std::string>> query;    // raw names and values
  std::vector<std::pair<std::string, std::string>> headers;  // as sent (x-oss-date included)
  std::vector<std::string> additionalHeaders;                // names to sign beyond the default
  std::string region;
  std::string accessKeyId;
  std::string accessKeySecret;
  std::string ossDate;  // "YYYYMMDDTHHMMSSZ", same as the x-oss-date header
};

// The pieces of a signature, exposed for tests and for the emulator's checks.
std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);
std::string canonicalRequest(const SigningInput& in);
std::string stringToSign(const SigningInput& in);
std::string signature(const SigningInput& in);
// The key that signs every request of one day ("YYYYMMDD") in one region:
// four HMACs of the secret. It depends on nothing else, so a client that signs
// many requests derives it once a day rather than once a request.
std::string signingKey(std::string_view accessKeySecret, std::string_view day,
                       std::string_view region);
// signature(in) with a key from signingKey(in.accessKeySecret, the date of
// in.ossDate, in.region).
std::string signatureWithKey(const SigningInput& in, std::string_view key);
// The value of the Authorization header. It never holds a control character:
// any in the key id or region is written as %XY, so it cannot end the header.
std::string authorizationHeader(const SigningInput& in);
// The same with `signature`, which must be signature(in), already computed.
std::string authorizationHeader(const SigningInput& in, std::string_view signature);
// Key ids and secrets hold no control characters (below U+0020, or DEL).
// Fails with "oss: access key id holds a control character" (or "... secret
// ..."); the text never shows the values.
[[nodiscard]] Result<void> checkAccessKey(std::string_view accessKeyId,
                                          std::string_view accessKeySecret);
// "YYYYMMDDTHHMMSSZ" of a Unix time (UTC).
std::string formatOssDate(int64_t unixSeconds);

}  // namespace varnok::oss
