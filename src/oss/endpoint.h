// Endpoint parsing, name checks and request URL building for the client.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace varnok::oss {

struct Endpoint {
  std::string scheme;  // "https" or "http"
  std::string host;    // host name, IPv4 literal, or IPv6 literal in brackets
  std::string port;    // decimal digits, or empty for the scheme's default
  // True for IP literals and "localhost": the bucket goes into the path, since
  // such hosts cannot take the bucket as a sub-domain.
  bool pathStyle = false;
};

// Parses "host[:port]" or "http(s)://host[:port]" (one trailing "/" allowed).
// The host is a name of dot-separated labels, an IPv4 literal, or a bracketed
// IPv6 literal; the port 1..65535. Anything else (a path, user info, a query,
// white space, a bad port) fails
// with `oss: invalid endpoint "<text>"`.
[[nodiscard]] Result<Endpoint> parseEndpoint(std::string_view text);

// Region identifiers: one host label of [a-z0-9-], 1..63 bytes, starting and
// ending with a letter or digit. Fails with `oss: invalid region "<text>"`.
[[nodiscard]] Result<void> checkRegion(std::string_view region);
// Bucket names: 3..63 of [a-z0-9-], first and last a letter or digit. Fails
// with `oss: invalid bucket name "<text>"`.
[[nodiscard]] Result<void> checkBucket(std::string_view bucket);

// The URL of a request: scheme://[bucket.]host[:port]/[bucket/]<encoded key>
// followed by "?" and `encodedQuery` when that is not empty. An empty key
// addresses the bucket itself. Requires: a bucket that passed checkBucket.
std::string requestUrl(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                       std::string_view encodedQuery);

}  // namespace varnok::oss
