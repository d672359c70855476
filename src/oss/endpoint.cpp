/*
 * Turns endpoint text typed by a user into scheme, host and port, and later joins those pieces
 * with a bucket, key and query into a request URL. The parser accepts only hosts built from a
 * narrow alphabet, and the region and bucket checks do the same for their names, so the URL
 * builder can append host and bucket without escaping. It validates nothing itself, so the checks
 * must run before it. The parser also decides whether the bucket goes before the host or into the
 * path. No state is kept between calls.
 */
#include "oss/endpoint.h"

#include "base/strings.h"
#include "oss/signer.h"

namespace varnok::oss {
namespace {

bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isIpv4Literal(std::string_view host) {
  int parts = 0;
  size_t pos = 0;
  while (true) {
    size_t dot = host.find('.', pos);
    std::string_view part = host.substr(pos, dot == std::string_view::npos ? host.npos : dot - pos);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (!isDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return parts == 4;
}

// Dot-separated labels of letters, digits, "-" and "_", none empty or longer
// than DNS allows.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  // Length of the current label. A dot that finds it zero means a leading or doubled dot, and zero
  // after the loop means a trailing one.
  size_t label = 0;
  for (char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
              c == '_';
    if (!ok || ++label > 63) return false;
  }
  return label > 0;
}

// The text as typed, for an error message, with control characters made
// harmless for the console.
std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, and UTF-8 text
    // would turn into question marks.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

bool isBracketedIpv6(std::string_view host) {
  // Four bytes is the length of "[::]", the shortest literal. The loop below tests the alphabet,
  // not the grouping of the address.
  if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
  for (char c : host.substr(1, host.size() - 2)) {
    bool ok = isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
              c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view text) {
  auto invalid = [&] { return fail("oss: invalid endpoint \"" + printable(text) + "\""); };
  Endpoint ep;
  std::string_view rest = text;
  // Used only to match the scheme in any case. Lower-casing ASCII keeps the length, so the prefix
  // lengths also fit the original text, whose host keeps its case.
  std::string lower = toLowerAscii(text);
  if (startsWith(lower, "https://")) {
    ep.scheme = "https";
    rest.remove_prefix(8);
  } else if (startsWith(lower, "http://")) {
    ep.scheme = "http";
    rest.remove_prefix(7);
  } else if (lower.find("://") != std::string::npos) {
    return invalid();
  } else {
    ep.scheme = "https";
  }
  // Removed before the port is split off, so "h:80/" gives port "80". A second slash stays and
  // fails the checks below.
  if (endsWith(rest, "/")) rest.remove_suffix(1);

  std::string_view host = rest;
  std::string_view port;
  if (startsWith(rest, "[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid();
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid();
      port = after.substr(1);
      if (port.empty()) return invalid();
    }
    if (!isBracketedIpv6(host)) return invalid();
    ep.pathStyle = true;
  } else {
    // Splitting at the first colon makes an IPv6 address without brackets fail: "::1" leaves an
    // empty host.
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
      if (port.empty()) return invalid();
    }
    if (!isHostName(host)) return invalid();
    ep.pathStyle = isIpv4Literal(host) || toLowerAscii(host) == "localhost";
  }
  if (!port.empty()) {
    auto number = parseInt64(port);
    // The length and first-character tests reject signs and long zero padding, whatever the number
    // parser accepts.
    if (port.size() > 5 || !isDigit(port.front()) || !number || *number < 1 || *number > 65535) {
      return invalid();
    }
  }
  // host and port are views into the caller's text; the copies let the endpoint outlive it.
  ep.host = std::string(host);
  ep.port = std::string(port);
  return ep;
}

Result<void> checkRegion(std::string_view region) {
  // One host label: the region is put into the endpoint host name, where a
  // dot, slash or "@" could otherwise move the request to another host.
  bool ok = !region.empty() && region.size() <= 63 && isLowerAlnum(region.front()) &&
            isLowerAlnum(region.back());
  for (char c : region) ok = ok && (isLowerAlnum(c) || c == '-');
  if (!ok) return fail("oss: invalid region \"" + printable(region) + "\"");
  return {};
}

Result<void> checkBucket(std::string_view bucket) {
  // The size test comes first because front() and back() are undefined on an empty view.
  bool ok = bucket.size() >= 3 && bucket.size() <= 63 && isLowerAlnum(bucket.front()) &&
            isLowerAlnum(bucket.back());
  for (char c : bucket) ok = ok && (isLowerAlnum(c) || c == '-');
  if (!ok) return fail("oss: invalid bucket name \"" + printable(bucket) + "\"");
  return {};
}

std::string requestUrl(const Endpoint& endpoint, std::string_view bucket, std::string_view key,
                       std::string_view encodedQuery) {
  std::string url = endpoint.scheme + "://";
  // Bucket "logs" on host "h" gives "logs.h/key", or "h/logs/key" in path style.
  if (!endpoint.pathStyle) {
    url += bucket;
    url += ".";
  }
  url += endpoint.host;
  if (!endpoint.port.empty()) {
    url += ":";
    url += endpoint.port;
  }
  url += "/";
  if (endpoint.pathStyle) {
    url += bucket;
    url += "/";
  }
  // The key is encoded here, but the query is appended as it stands and must arrive encoded.
  url += encodePath(key);
  if (!encodedQuery.empty()) {
    url += "?";
    url += encodedQuery;
  }
  return url;
}

}  // namespace varnok::oss
