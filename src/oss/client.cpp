#include "oss/client.h"

#include <charconv>
#include <cstdlib>
#include <random>
#include <string_view>
#include <utility>

#include <pugixml.hpp>

#include "base/strings.h"
#include "oss/endpoint.h"
#include "oss/list_parser.h"
#include "oss/signer.h"
#include "platform/http_transport.h"

namespace varnok::oss {
namespace {

using platform::HttpHeaders;
using platform::HttpResponse;

// Attempts per request (the first one included) for busy answers and for
// transport failures before any body byte reached the caller.
constexpr int kMaxAttempts = 3;
// Pause before the second attempt; doubled for each further one, with jitter.
constexpr std::chrono::milliseconds kBackoffBase{100};
constexpr std::chrono::milliseconds kConnectTimeout{10000};
constexpr std::string_view kUserAgent = "varnok-virorivi/" VARNOK_VERSION;

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// One request before signing.
struct Call {
  std::string method;
  std::string bucket;
  std::string key;  // raw; empty for bucket-level requests
  QueryParams query;
  HttpHeaders headers;  // beyond the signing headers
};

bool isBusyStatus(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Transport failures that another attempt may cure. Receiver aborts, TLS
// failures and unknown hosts are not among them.
bool isTransientTransportError(const Error& err) {
  std::string text = toLowerAscii(err.message());
  if (startsWith(text, "aborted by receiver")) return false;
  return contains(text, "connection") || contains(text, "timeout") || contains(text, "eof") ||
         contains(text, "broken pipe");
}

// Replaces every occurrence of `secret` in `text` (no-op for an empty secret).
void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t pos = text.find(secret); pos != std::string::npos;
       pos = text.find(secret, pos + 3)) {
    text.replace(pos, secret.size(), "***");
  }
}

std::optional<uint64_t> parseUint64(std::string_view text) {
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Standard base64 (padding optional); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64Value(static_cast<unsigned char>(c));
    if (v < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

struct ServiceErrorFields {
  std::string code;
  std::string message;
  std::string requestId;
};

// Reads Code, Message and RequestId of an <Error> document; false when the
// text is not one.
bool parseErrorDocument(std::string_view xml, ServiceErrorFields& out) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) {
    return false;
  }
  pugi::xml_node root = doc.document_element();
  std::string_view name = root.name();
  if (auto colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
  if (name != "Error") return false;
  for (auto n = root.first_child(); n; n = n.next_sibling()) {
    std::string_view child = n.name();
    if (auto colon = child.rfind(':'); colon != std::string_view::npos) {
      child.remove_prefix(colon + 1);
    }
    if (child == "Code") out.code = trimSpace(n.child_value());
    if (child == "Message") out.message = trimSpace(n.child_value());
    if (child == "RequestId") out.requestId = trimSpace(n.child_value());
  }
  return true;
}

// The code a body-less answer stands for. HEAD answers never carry a body.
std::string codeForStatus(long status, bool objectRequest) {
  switch (status) {
    case 400: return "InvalidArgument";
    case 403: return "AccessDenied";
    case 404: return objectRequest ? "NoSuchKey" : "NoSuchBucket";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "";
  }
}

// "oss: service error: status 403, AccessDenied: <message>, request id <id>".
std::string serviceErrorText(const HttpResponse& response, bool objectRequest) {
  ServiceErrorFields fields;
  bool parsed = !response.body.empty() && parseErrorDocument(response.body, fields);
  if (!parsed) {
    // HEAD errors carry the error document base64-encoded in this header.
    if (const std::string* encoded = response.header("x-oss-err")) {
      if (auto xml = decodeBase64(*encoded)) parseErrorDocument(*xml, fields);
    }
  }
  if (fields.requestId.empty()) {
    if (const std::string* id = response.header("x-oss-request-id")) fields.requestId = *id;
  }
  if (fields.code.empty()) fields.code = codeForStatus(response.status, objectRequest);

  std::string text = "oss: service error: status " + std::to_string(response.status);
  if (!fields.code.empty()) text += ", " + fields.code;
  if (!fields.message.empty()) text += ": " + fields.message;
  if (!fields.requestId.empty()) text += ", request id " + fields.requestId;
  return text;
}

// Metadata from the headers of a HEAD or GET answer; size left to the caller.
ObjectMeta metaFromHeaders(const HttpResponse& response) {
  ObjectMeta meta;
  if (const std::string* etag = response.header("etag")) meta.etag = *etag;
  if (const std::string* modified = response.header("last-modified")) meta.lastModified = *modified;
  if (const std::string* crc = response.header("x-oss-hash-crc64ecma")) meta.crc64 = parseUint64(*crc);
  return meta;
}

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};

// "bytes <first>-<last>/<total>" with a known total.
std::optional<ContentRange> parseContentRange(std::string_view text) {
  if (!startsWith(text, "bytes ")) return std::nullopt;
  text.remove_prefix(6);
  size_t dash = text.find('-');
  size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  auto first = parseUint64(text.substr(0, dash));
  auto last = parseUint64(text.substr(dash + 1, slash - dash - 1));
  auto total = parseUint64(text.substr(slash + 1));
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (!first || !last || !total || *total > kMax || *first > *last || *last >= *total) {
    return std::nullopt;
  }
  return ContentRange{static_cast<int64_t>(*first), static_cast<int64_t>(*last),
                      static_cast<int64_t>(*total)};
}

std::chrono::milliseconds backoff(int attempt) {
  // Full pause doubles per attempt; the jitter keeps parallel workers that
  // failed together from coming back together.
  auto full = kBackoffBase * (1 << (attempt - 1));
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::uniform_int_distribution<long long> dist(full.count() / 2, full.count());
  return std::chrono::milliseconds(dist(rng));
}

}  // namespace

std::string endpointForRegion(const std::string& region) {
  if (const char* env = std::getenv("VARNOK_OSS_ENDPOINT"); env != nullptr && *env != '\0') {
    return env;
  }
  const std::string_view pattern = VARNOK_ENDPOINT_PATTERN;
  const size_t at = pattern.find("%s");
  if (at == std::string_view::npos) return std::string(pattern);
  std::string host(pattern.substr(0, at));
  host.append(region).append(pattern.substr(at + 2));
  return host;
}

struct Client::Impl {
  ClientConfig config;
  std::unique_ptr<platform::HttpTransport> owned;
  platform::HttpTransport* transport = nullptr;
  // Both checked once here, reported by every request: constructing never fails.
  Result<void> regionOk;
  Result<Endpoint> endpoint;

  explicit Impl(ClientConfig c) : config(std::move(c)), regionOk(checkRegion(config.region)) {
    std::string text = config.endpoint.empty() ? endpointForRegion(config.region) : config.endpoint;
    endpoint = parseEndpoint(text);
  }

  // Fails when the request could not go where it should.
  Result<void> checkTarget(const std::string& bucket) const {
    if (!regionOk) return fail(regionOk.error());
    if (!endpoint) return fail(endpoint.error());
    return checkBucket(bucket);
  }

  std::string scrub(std::string text, const std::string& sig) const {
    redact(text, config.accessKeySecret);
    redact(text, sig);
    return text;
  }

  // One signed attempt. `retryable` tells whether a failure may be tried again;
  // `bodyStarted` (when given) whether the handler already passed body bytes on.
  Result<HttpResponse> send(const Call& call, const CancelContext& ctx,
                            const platform::ResponseHandler* handler,
                            const bool* bodyStarted, bool& retryable) const {
    retryable = false;
    auto now = std::chrono::system_clock::now();
    std::string date = formatOssDate(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());

    HttpHeaders headers = {{"x-oss-date", date}, {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"}};
    headers.insert(headers.end(), call.headers.begin(), call.headers.end());
    SigningInput in;
    in.method = call.method;
    in.bucket = call.bucket;
    in.key = call.key;
    in.query = call.query;
    in.headers = headers;
    in.region = config.region;
    in.accessKeyId = config.accessKeyId;
    in.accessKeySecret = config.accessKeySecret;
    in.ossDate = date;
    std::string sig = signature(in);
    headers.emplace_back("Authorization", authorizationHeader(in));

    platform::HttpRequest request{
        call.method,
        requestUrl(*endpoint, call.bucket, call.key, canonicalQueryString(call.query)),
        std::move(headers)};
    auto response = transport->perform(request, ctx, handler);
    if (!response) {
      if (isCancelled(response.error())) return fail(response.error());
      retryable = isTransientTransportError(response.error()) &&
                  (bodyStarted == nullptr || !*bodyStarted);
      return fail(scrub(response.error().message(), sig));
    }
    if (response->status >= 300 || response->status < 200) {
      retryable = isBusyStatus(response->status);
      return fail(scrub(serviceErrorText(*response, !call.key.empty()), sig));
    }
    return response;
  }

  // Runs `attempt` until it succeeds, fails for good, or attempts run out.
  template <class T, class F>
  Result<T> withRetries(const CancelContext& ctx, F&& attempt) const {
    for (int n = 1;; ++n) {
      if (ctx.cancelled()) return fail(ctx.error());
      bool retryable = false;
      Result<T> result = attempt(retryable);
      if (result || !retryable || n >= kMaxAttempts) return result;
      if (ctx.waitFor(backoff(n))) return fail(ctx.error());
    }
  }
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  platform::TransportOptions options;
  options.connectTimeout = kConnectTimeout;
  options.stallTimeout = impl_->config.stallTimeout;
  options.userAgent = std::string(kUserAgent);
  impl_->owned = platform::makeHttpTransport(options);
  impl_->transport = impl_->owned.get();
}

Client::Client(ClientConfig config, platform::HttpTransport& transport)
    : impl_(std::make_unique<Impl>(std::move(config))) {
  impl_->transport = &transport;
}

Client::~Client() = default;

Result<ListPage> Client::listObjectsV2(const ListRequest& request, const CancelContext& ctx) const {
  if (auto ok = impl_->checkTarget(request.bucket); !ok) return fail(ok.error());
  Call call;
  call.method = "GET";
  call.bucket = request.bucket;
  call.query = {{"list-type", "2"}, {"encoding-type", "url"}};
  if (!request.prefix.empty()) call.query.emplace_back("prefix", request.prefix);
  if (!request.delimiter.empty()) call.query.emplace_back("delimiter", request.delimiter);
  if (request.maxKeys != 0) call.query.emplace_back("max-keys", std::to_string(request.maxKeys));
  if (!request.continuationToken.empty()) {
    call.query.emplace_back("continuation-token", request.continuationToken);
  }
  return impl_->withRetries<ListPage>(ctx, [&](bool& retryable) -> Result<ListPage> {
    auto response = impl_->send(call, ctx, nullptr, nullptr, retryable);
    if (!response) return fail(response.error());
    if (response->status != 200) {
      return fail("oss: unexpected status " + std::to_string(response->status) + " of a listing");
    }
    return parseListObjectsV2(response->body);
  });
}

Result<ObjectMeta> Client::headObject(const std::string& bucket, const std::string& key,
                                      const CancelContext& ctx) const {
  if (auto ok = impl_->checkTarget(bucket); !ok) return fail(ok.error());
  if (key.empty()) return fail("oss: empty object key");
  Call call{"HEAD", bucket, key, {}, {}};
  return impl_->withRetries<ObjectMeta>(ctx, [&](bool& retryable) -> Result<ObjectMeta> {
    auto response = impl_->send(call, ctx, nullptr, nullptr, retryable);
    if (!response) return fail(response.error());
    const std::string* length = response->header("content-length");
    auto size = length ? parseInt64(*length) : std::nullopt;
    if (response->status != 200 || !size || *size < 0) {
      return fail("oss: unexpected HEAD answer for \"" + key + "\": status " +
                  std::to_string(response->status) + ", no valid Content-Length");
    }
    ObjectMeta meta = metaFromHeaders(*response);
    meta.size = *size;
    return meta;
  });
}

Result<ObjectMeta> Client::getObject(const std::string& bucket, const std::string& key,
                                     const GetOptions& options, const BodySink& sink,
                                     const CancelContext& ctx) const {
  if (auto ok = impl_->checkTarget(bucket); !ok) return fail(ok.error());
  if (key.empty()) return fail("oss: empty object key");
  Call call{"GET", bucket, key, {}, {}};
  const bool ranged = options.range.has_value();
  int64_t first = 0;
  int64_t last = 0;
  if (ranged) {
    first = options.range->first;
    last = options.range->second;
    if (first < 0 || last < first) {
      return fail("oss: invalid range " + std::to_string(first) + "-" + std::to_string(last));
    }
    call.headers.emplace_back("Range",
                              "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    // Without it the service answers an unsatisfiable range with the whole object.
    call.headers.emplace_back("x-oss-range-behavior", "standard");
  }
  if (!options.ifMatch.empty()) call.headers.emplace_back("If-Match", options.ifMatch);

  return impl_->withRetries<ObjectMeta>(ctx, [&](bool& retryable) -> Result<ObjectMeta> {
    bool bodyStarted = false;
    ObjectMeta meta;
    // Set when a successful status answers something else than was asked;
    // the body is then refused at its first byte instead of being buffered.
    std::optional<std::string> mismatch;

    platform::ResponseHandler handler;
    handler.onHeaders = [&](const HttpResponse& response) {
      if (response.status < 200 || response.status >= 300) return false;  // error document
      meta = metaFromHeaders(response);
      const std::string* length = response.header("content-length");
      std::optional<int64_t> size;
      if (length) size = parseInt64(*length);
      if (!ranged) {
        if (response.status != 200 || !size || *size < 0) {
          mismatch = "oss: unexpected GET answer for \"" + key + "\": status " +
                     std::to_string(response.status) + ", no valid Content-Length";
        } else {
          meta.size = *size;
        }
        return true;
      }
      std::string asked = std::to_string(first) + "-" + std::to_string(last);
      if (response.status != 206) {
        mismatch = "oss: range " + asked + " of \"" + key + "\" answered with status " +
                   std::to_string(response.status) + " instead of 206";
        return true;
      }
      const std::string* rangeText = response.header("content-range");
      auto range = rangeText ? parseContentRange(*rangeText) : std::nullopt;
      // The service clips an end past the object; anything else must match.
      bool matches = range && range->first == first &&
                     (range->last == last || (range->last < last && range->last == range->total - 1));
      if (matches && size && *size != range->last - range->first + 1) matches = false;
      if (!matches) {
        mismatch = "oss: range " + asked + " of \"" + key + "\" answered with Content-Range \"" +
                   (rangeText ? *rangeText : std::string()) + "\"";
        return true;
      }
      meta.size = range->total;
      return true;
    };
    handler.onBody = [&](const char* data, size_t size) {
      if (mismatch) return false;
      bodyStarted = true;
      return sink(data, size);
    };

    auto response = impl_->send(call, ctx, &handler, &bodyStarted, retryable);
    if (mismatch) {
      retryable = false;
      return fail(*mismatch);
    }
    if (!response) return fail(response.error());
    return meta;
  });
}

ListPaginator::ListPaginator(const Client& client, ListRequest request)
    : client_(client), request_(std::move(request)) {
  request_.continuationToken.clear();
}

bool ListPaginator::hasNext() const { return first_ || truncated_; }

Result<ListPage> ListPaginator::next(const CancelContext& ctx) {
  if (!hasNext()) return fail("oss: no more listing pages");
  auto page = client_.listObjectsV2(request_, ctx);
  if (!page) return page;
  first_ = false;
  if (page->isTruncated && !seenTokens_.insert(page->nextContinuationToken).second) {
    // A token handed out before leads back to pages already walked: following
    // it would repeat them for ever, whether it is the token just sent or one
    // from further back (two tokens taking turns).
    truncated_ = false;
    return fail("oss: listing returned continuation token \"" + page->nextContinuationToken +
                "\" a second time");
  }
  truncated_ = page->isTruncated;
  request_.continuationToken = page->nextContinuationToken;
  return page;
}

}  // namespace varnok::oss
