/*
 * Computes request signatures as a chain of texts. The method, path, query and chosen headers
 * become a canonical request, its SHA-256 goes into a string to sign beside the date and scope,
 * and an HMAC under a key derived from the secret gives the hex signature. The Authorization
 * header then repeats the scope and the additional header names, so both sides come from the same
 * helpers and cannot drift apart. Nothing is kept between calls: each function works from its
 * arguments alone, and a caller may keep the derived key and pass it back in.
 */
#include "oss/signer.h"

#include <algorithm>

#include "base/calendar.h"
#include "base/strings.h"
#include "platform/crypto.h"

namespace varnok::oss {
namespace {

constexpr std::string_view kAlgorithm = "OSS4-HMAC-SHA256";
constexpr std::string_view kProduct = "oss";
constexpr std::string_view kRequestSuffix = "aliyun_v4_request";

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: "é" (C3 A9) gives
// "%C3%A9". A "%" in the input is escaped too, so text that is already encoded would be encoded
// twice.
std::string percentEncode(std::string_view raw, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(raw.size() * 3);
  for (char ch : raw) {
    // Where char is signed, a byte from 0x80 up is negative, and shifting it would index kHex
    // below zero.
    auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) || (keepSlash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// Expects a name already in lower case: "Content-Type" would not match.
bool signedByDefault(std::string_view lowerName) {
  return startsWith(lowerName, "x-oss-") || lowerName == "content-type" ||
         lowerName == "content-md5";
}

// Lower-cased names and trimmed values of the request's headers; repeated
// names are joined with "," in the order sent.
std::vector<std::pair<std::string, std::string>> normalizedHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    std::string lower = toLowerAscii(trimSpace(name));
    std::string trimmed = trimSpace(value);
    // Joining repeated names here leaves each name once in the result, which the lookups and the
    // sort by name further on rely on.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == lower; });
    if (it == out.end()) {
      out.emplace_back(std::move(lower), std::move(trimmed));
    } else {
      it->second += ",";
      it->second += trimmed;
    }
  }
  return out;
}

// The additional header names that really take part: lower-cased, not signed
// by default anyway, present with a non-empty value, unique, sorted.
std::vector<std::string> effectiveAdditional(
    const SigningInput& in, const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> names;
  for (const auto& requested : in.additionalHeaders) {
    std::string lower = toLowerAscii(trimSpace(requested));
    // A name signed by default is dropped, so the additional list never names it a second time.
    if (lower.empty() || signedByDefault(lower)) continue;
    auto it =
        std::find_if(headers.begin(), headers.end(), [&](const auto& p) { return p.first == lower; });
    if (it == headers.end() || it->second.empty()) continue;
    names.push_back(std::move(lower));
  }
  // The order serves three uses: std::unique only drops neighbours, canonicalRequest searches the
  // list by bisection, and the joined text must not depend on the caller's order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ";";
    out += n;
  }
  return out;
}

// The day is the first eight characters: "20240131T101500Z" gives "20240131".
std::string scopeDate(const SigningInput& in) { return in.ossDate.substr(0, 8); }

// For that day and region "cn-hangzhou" the scope is "20240131/cn-hangzhou/oss/aliyun_v4_request".
std::string scope(const SigningInput& in) {
  std::string s = scopeDate(in);
  s += "/";
  s += in.region;
  s += "/";
  s += kProduct;
  s += "/";
  s += kRequestSuffix;
  return s;
}

}  // namespace

std::string encodePath(std::string_view raw) { return percentEncode(raw, true); }

std::string encodeQuery(std::string_view raw) { return percentEncode(raw, false); }

// Encoding comes before sorting because it can change the order: raw "a-" sorts before "a/", but
// encoded "a%2F" sorts before "a-", as "%" is 0x25 and "-" is 0x2D.
std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) {
    encoded.emplace_back(encodeQuery(name), encodeQuery(value));
  }
  // Byte order of the encoded names (the service sorts what it received on
  // the wire); equal names keep a stable order by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out += "&";
    out += name;
    // A parameter with an empty value is written as its name alone, without "=".
    if (!value.empty()) {
      out += "=";
      out += value;
    }
  }
  return out;
}

std::string canonicalRequest(const SigningInput& in) {
  std::string uri = "/";
  // Without a bucket the path stays "/" and the key is ignored; with a bucket and no key it is
  // "/bucket/".
  if (!in.bucket.empty()) {
    uri += in.bucket;
    uri += "/";
    uri += in.key;
  }

  auto headers = normalizedHeaders(in.headers);
  auto additional = effectiveAdditional(in, headers);
  std::vector<std::pair<std::string, std::string>> signedHeaders;
  for (const auto& h : headers) {
    if (signedByDefault(h.first) ||
        std::binary_search(additional.begin(), additional.end(), h.first)) {
      signedHeaders.push_back(h);
    }
  }
  std::sort(signedHeaders.begin(), signedHeaders.end());

  std::string out = in.method;
  out += "\n";
  out += encodePath(uri);
  out += "\n";
  out += canonicalQueryString(in.query);
  out += "\n";
  for (const auto& [name, value] : signedHeaders) {
    out += name;
    out += ":";
    out += value;
    out += "\n";
  }
  // Each header line has ended itself already, so this adds an empty line between the headers and
  // the additional names. It is written even when no header is signed.
  out += "\n";
  out += joinNames(additional);
  out += "\n";
  // This fixed text takes the place of a body hash, so the signature does not depend on the body.
  out += "UNSIGNED-PAYLOAD";
  return out;
}

std::string stringToSign(const SigningInput& in) {
  std::string out(kAlgorithm);
  out += "\n";
  out += in.ossDate;
  out += "\n";
  out += scope(in);
  out += "\n";
  out += platform::toHex(platform::sha256(canonicalRequest(in)));
  return out;
}

// Each HMAC's raw result is the key of the next one, so the order day, region, product, suffix is
// part of the result. Day and region must be those of the scope in the string to sign.
std::string signingKey(std::string_view accessKeySecret, std::string_view day,
                       std::string_view region) {
  std::string secret = "aliyun_v4";
  secret += accessKeySecret;
  std::string key = platform::hmacSha256(secret, day);
  key = platform::hmacSha256(key, region);
  key = platform::hmacSha256(key, kProduct);
  return platform::hmacSha256(key, kRequestSuffix);
}

std::string signatureWithKey(const SigningInput& in, std::string_view key) {
  return platform::toHex(platform::hmacSha256(key, stringToSign(in)));
}

std::string signature(const SigningInput& in) {
  return signatureWithKey(in, signingKey(in.accessKeySecret, scopeDate(in), in.region));
}

namespace {

// Without the cast, a signed char from 0x80 up would be negative and every non-ASCII byte would
// count as a control character.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

}  // namespace

// Empty values pass. The id is checked first, so when both are bad the error names the id.
Result<void> checkAccessKey(std::string_view accessKeyId, std::string_view accessKeySecret) {
  if (std::any_of(accessKeyId.begin(), accessKeyId.end(), isControl)) {
    return fail("oss: access key id holds a control character");
  }
  if (std::any_of(accessKeySecret.begin(), accessKeySecret.end(), isControl)) {
    return fail("oss: access key secret holds a control character");
  }
  return {};
}

std::string authorizationHeader(const SigningInput& in) {
  return authorizationHeader(in, signature(in));
}

std::string authorizationHeader(const SigningInput& in, std::string_view signature) {
  std::string out(kAlgorithm);
  out += " Credential=";
  out += in.accessKeyId;
  out += "/";
  out += scope(in);
  // Without additional names there is nothing to look up among the headers.
  const auto additional = in.additionalHeaders.empty()
                              ? std::vector<std::string>()
                              : effectiveAdditional(in, normalizedHeaders(in.headers));
  // The names are worked out as in canonicalRequest, so the header lists exactly those that were
  // signed. The whole field is left out when none took part, for instance when a requested header
  // is absent or empty.
  if (!additional.empty()) {
    out += ",AdditionalHeaders=";
    out += joinNames(additional);
  }
  out += ",Signature=";
  out += signature;
  // The key id and the region come from the user's transfer code: a line
  // break in either must never end this header and start another one.
  std::string safe;
  // A line feed becomes "%0A". A "%" already present stays as it is, and so does every other
  // printable character.
  safe.reserve(out.size());
  for (char c : out) {
    if (isControl(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      safe += '%';
      safe += kHex[static_cast<unsigned char>(c) >> 4];
      safe += kHex[c & 0xF];
    } else {
      safe += c;
    }
  }
  return safe;
}

std::string formatOssDate(int64_t unixSeconds) { return utcBasic(unixSeconds); }

}  // namespace varnok::oss
