#include "oss/client.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "oss/endpoint.h"
#include "oss/list_parser.h"
#include "oss/service_error.h"
#include "oss/signer.h"
#include "platform/http_transport.h"

namespace varnok::oss {
namespace {

using platform::HttpHeaders;
using platform::HttpResponse;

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

// `text` taken from an answer, quoted for an error text: control bytes as
// \xNN and cut after 64 bytes, so that a hostile header cannot send terminal
// commands to the console or fill the screen.
std::string quoted(std::string_view text) {
  constexpr size_t kShown = 64;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (char c : text.substr(0, kShown)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += text.size() > kShown ? "\"..." : "\"";
  return out;
}

// What a request was for, in error texts.
std::string subject(const Call& call) {
  if (!call.key.empty()) return "\"" + call.key + "\"";
  return "listing of bucket \"" + call.bucket + "\"";
}

// The coding of a successful answer's body when it is one this client never
// asked for (every request sends Accept-Encoding: identity), named for the
// error text; empty when the body is the bytes themselves. Such a body is
// not the object's bytes, and its length is not the object's size.
std::string unaskedCoding(const HttpResponse& response) {
  if (const std::string* coding = response.header("content-encoding")) {
    const std::string lower = toLowerAscii(*coding);
    if (!lower.empty() && lower != "identity") return "Content-Encoding " + quoted(*coding);
  }
  if (const std::string* coding = response.header("transfer-encoding")) {
    const std::string lower = toLowerAscii(*coding);
    if (!lower.empty() && lower != "chunked" && lower != "identity") {
      return "Transfer-Encoding " + quoted(*coding);
    }
  }
  return "";
}

// Takes the answer of one attempt between the transport and the caller's
// handler: refuses a successful answer in a coding never asked for before any
// of its bytes reach the caller; passes a successful body on to the caller's
// handler when that asks for it; holds any other body (a listing page, an
// error document) up to a bound and aborts the transfer as soon as the bound
// is passed, so a hostile answer costs no more memory than the bound.
class Reception {
 public:
  // `caller` may be null; `maxBodyBytes` bounds a successful answer's body
  // held here, kMaxErrorDocumentBytes any other.
  Reception(const Call& call, const platform::ResponseHandler* caller, size_t maxBodyBytes)
      : call_(call), caller_(caller), maxBodyBytes_(maxBodyBytes) {
    handler_.onHeaders = [this](const HttpResponse& response) { return onHeaders(response); };
    handler_.onBody = [this](const char* data, size_t size) { return onBody(data, size); };
  }
  Reception(const Reception&) = delete;
  Reception& operator=(const Reception&) = delete;

  const platform::ResponseHandler& handler() const { return handler_; }
  // Why the answer was refused, if it was.
  const std::optional<Error>& refusal() const { return refusal_; }
  // The status and headers of an answer with an error status whose document
  // was longer than the bound and was left unread.
  const std::optional<HttpResponse>& unreadDocument() const { return unreadDocument_; }
  // The body held here, for the response.
  std::string takeBody() { return std::move(body_); }

 private:
  bool onHeaders(const HttpResponse& response) {
    success_ = response.status >= 200 && response.status < 300;
    if (success_) {
      if (std::string coding = unaskedCoding(response); !coding.empty()) {
        refusal_ = Error("oss: answer for " + subject(call_) + " refused: it came with " + coding +
                         ", and only unencoded bodies were asked for");
        return true;  // its first byte aborts the transfer
      }
    } else {
      head_ = response;
    }
    streamToCaller_ = caller_ != nullptr && caller_->onHeaders && caller_->onBody &&
                      caller_->onHeaders(response);
    return true;
  }

  bool onBody(const char* data, size_t size) {
    if (refusal_) return false;
    if (streamToCaller_) return caller_->onBody(data, size);
    const size_t bound = success_ ? maxBodyBytes_ : kMaxErrorDocumentBytes;
    if (size > bound - body_.size()) {
      if (success_) {
        refusal_ = Error("oss: answer for " + subject(call_) + " refused: its body is larger than " +
                         std::to_string(bound) + " bytes");
      } else {
        unreadDocument_ = std::move(head_);
      }
      body_.clear();
      return false;
    }
    body_.append(data, size);
    return true;
  }

  const Call& call_;
  const platform::ResponseHandler* caller_;
  const size_t maxBodyBytes_;
  platform::ResponseHandler handler_;
  bool success_ = false;
  bool streamToCaller_ = false;
  std::string body_;
  HttpResponse head_;  // of an answer with an error status
  std::optional<Error> refusal_;
  std::optional<HttpResponse> unreadDocument_;
};

// The 16 bytes that `text` gives as Base64 ("=="-padded, 24 characters, the
// bits past the 16th byte zero), or nullopt when it is anything else.
std::optional<std::string> md5FromBase64(std::string_view text) {
  constexpr size_t kChars = 22;  // 128 bits in 6-bit characters, 4 bits spare
  if (text.size() != kChars + 2 || text.substr(kChars) != "==") return std::nullopt;
  return decodeBase64Digits(text.substr(0, kChars), true);
}

// Metadata from the headers of a HEAD or GET answer; size left to the caller.
ObjectMeta metaFromHeaders(const HttpResponse& response) {
  ObjectMeta meta;
  if (const std::string* etag = response.header("etag")) meta.etag = *etag;
  if (const std::string* modified = response.header("last-modified")) meta.lastModified = *modified;
  if (const std::string* crc = response.header("x-oss-hash-crc64ecma")) {
    meta.crc64 = parseUint64(*crc);
    meta.crc64Unreadable = !meta.crc64;
  }
  if (const std::string* md5 = response.header("content-md5")) {
    meta.contentMd5 = md5FromBase64(*md5);
    meta.contentMd5Unreadable = !meta.contentMd5;
  }
  return meta;
}

// The Content-Length of an answer: nullopt when there is none, an error text
// when it is there but not a size.
Result<std::optional<int64_t>> contentLength(const HttpResponse& response) {
  const std::string* text = response.header("content-length");
  if (text == nullptr) return std::nullopt;
  auto size = parseInt64(*text);
  if (!size || *size < 0) return fail("a Content-Length that is not a size: " + quoted(*text));
  return size;
}

// The object size that a HEAD or whole-object GET answer announces; `what`
// names the answer for the error text.
Result<int64_t> announcedSize(const HttpResponse& response, const std::string& what) {
  auto fault = [&what](const std::string& reason) {
    return fail("oss: unexpected " + what + ": " + reason);
  };
  if (response.status != 200) {
    return fault("status " + std::to_string(response.status) + " instead of 200");
  }
  auto length = contentLength(response);
  if (!length) return fault(length.error().message());
  if (!*length) return fault("no Content-Length");
  return **length;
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
  // The signing key of the day in keyDay; derived again when the date moves on.
  mutable std::mutex keyMutex;
  mutable std::string keyDay;      // "YYYYMMDD"; guarded by keyMutex
  mutable std::string signingKey;  // guarded by keyMutex

  explicit Impl(ClientConfig c) : config(std::move(c)), regionOk(checkRegion(config.region)) {
    std::string text = config.endpoint.empty() ? endpointForRegion(config.region) : config.endpoint;
    endpoint = parseEndpoint(text);
  }

  // Fails when the request could not go where it should.
  Result<void> checkTarget(const std::string& bucket) const {
    if (!regionOk) return fail(regionOk.error());
    if (!endpoint) return fail(endpoint.error());
    if (auto keys = checkAccessKey(config.accessKeyId, config.accessKeySecret); !keys) {
      return fail(keys.error());
    }
    return checkBucket(bucket);
  }

  // The signing key of `ossDate`'s day, from the cache while the day lasts.
  std::string keyFor(std::string_view ossDate) const {
    std::string_view day = ossDate.substr(0, 8);
    std::scoped_lock lock(keyMutex);
    if (keyDay != day || signingKey.empty()) {
      signingKey = oss::signingKey(config.accessKeySecret, day, config.region);
      keyDay = day;
    }
    return signingKey;
  }

  std::string scrub(std::string text, const std::string& sig) const {
    redact(text, config.accessKeySecret);
    redact(text, sig);
    return text;
  }

  // One signed attempt. A successful body goes to `handler` when it asks for
  // it, else it is held (at most `maxBodyBytes` of it) in the response.
  Result<HttpResponse> send(const Call& call, const CancelContext& ctx,
                            const platform::ResponseHandler* handler,
                            size_t maxBodyBytes = kMaxErrorDocumentBytes) const {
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
    in.headers = std::move(headers);
    in.region = config.region;
    in.accessKeyId = config.accessKeyId;
    in.ossDate = date;
    // The key stands in for the secret: the signature needs nothing else of it.
    std::string sig = signatureWithKey(in, keyFor(date));
    std::string authorization = authorizationHeader(in, sig);
    headers = std::move(in.headers);
    headers.emplace_back("Authorization", std::move(authorization));
    // Neither libcurl nor WinHTTP asks for a coding unless told to; saying so
    // keeps a proxy or server from choosing one on its own.
    headers.emplace_back("Accept-Encoding", "identity");

    platform::HttpRequest request{
        call.method,
        requestUrl(*endpoint, call.bucket, call.key, canonicalQueryString(call.query)),
        std::move(headers)};
    Reception reception(call, handler, maxBodyBytes);
    auto response = transport->perform(request, ctx, &reception.handler());
    if (!response && isCancelled(response.error())) return fail(response.error());
    if (reception.refusal()) {
      return fail(scrub(reception.refusal()->message(), sig), reception.refusal()->kind());
    }
    if (reception.unreadDocument()) {
      // The status alone still tells what happened, and of which kind it is.
      Error err = serviceError(*reception.unreadDocument(), !call.key.empty());
      return fail(scrub(err.message(), sig), err.kind());
    }
    if (!response) return fail(scrub(response.error().message(), sig), response.error().kind());
    response->body = reception.takeBody();
    if (response->status >= 300 || response->status < 200) {
      Error err = serviceError(*response, !call.key.empty());
      return fail(scrub(err.message(), sig), err.kind());
    }
    return response;
  }

  bool pause(const CancelContext& ctx, std::chrono::milliseconds length) const {
    return config.sleeper ? config.sleeper(ctx, length) : sleepOn(ctx, length);
  }

  // Runs `attempt` until it succeeds, fails with a kind other than Transient,
  // or `policy`'s attempts run out.
  template <class T, class F>
  Result<T> withRetries(const CancelContext& ctx, const RetryPolicy& policy, F&& attempt) const {
    for (int n = 1;; ++n) {
      if (ctx.cancelled()) return fail(ctx.error());
      Result<T> result = attempt();
      if (result || result.error().kind() != ErrorKind::Transient || n >= policy.maxAttempts) {
        return result;
      }
      if (pause(ctx, policy.jitteredPauseBefore(n + 1))) return fail(ctx.error());
    }
  }
};

Client::Client(ClientConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  platform::TransportOptions options;
  options.connectTimeout = kConnectTimeout;
  options.stallTimeout = impl_->config.stallTimeout;
  options.lowSpeed = impl_->config.lowSpeed;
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
  return impl_->withRetries<ListPage>(ctx, kListRetry, [&]() -> Result<ListPage> {
    auto response = impl_->send(call, ctx, nullptr, kMaxListPageBytes);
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
  return impl_->withRetries<ObjectMeta>(ctx, kRequestRetry, [&]() -> Result<ObjectMeta> {
    auto response = impl_->send(call, ctx, nullptr);
    if (!response) return fail(response.error());
    auto size = announcedSize(*response, "HEAD answer for \"" + key + "\"");
    if (!size) return fail(size.error());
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

  if (ctx.cancelled()) return fail(ctx.error());
  ObjectMeta meta;
  // Set when a successful status answers something else than was asked;
  // the body is then refused at its first byte instead of being buffered.
  std::optional<std::string> mismatch;

  platform::ResponseHandler handler;
  handler.onHeaders = [&](const HttpResponse& response) {
    if (response.status < 200 || response.status >= 300) return false;  // error document
    meta = metaFromHeaders(response);
    if (!ranged) {
      auto size = announcedSize(response, "GET answer for \"" + key + "\"");
      if (!size) {
        mismatch = size.error().message();
      } else {
        meta.size = *size;
        if (options.onMeta) options.onMeta(meta);
      }
      return true;
    }
    const std::string asked = "oss: range " + std::to_string(first) + "-" + std::to_string(last) +
                              " of \"" + key + "\" answered with";
    if (response.status != 206) {
      mismatch = asked + " status " + std::to_string(response.status) + " instead of 206";
      return true;
    }
    const std::string* rangeText = response.header("content-range");
    if (rangeText == nullptr) {
      mismatch = asked + " no Content-Range";
      return true;
    }
    auto range = parseContentRange(*rangeText);
    if (!range) {
      mismatch = asked + " an unreadable Content-Range " + quoted(*rangeText);
      return true;
    }
    // The service clips an end past the object; anything else must match.
    if (range->first != first ||
        (range->last != last && !(range->last < last && range->last == range->total - 1))) {
      mismatch = asked + " Content-Range " + quoted(*rangeText);
      return true;
    }
    // A body without a length (chunked) is measured by the caller as it comes.
    auto length = contentLength(response);
    if (!length) {
      mismatch = asked + " " + length.error().message();
      return true;
    }
    const int64_t rangeBytes = range->last - range->first + 1;
    if (*length && **length != rangeBytes) {
      mismatch = asked + " Content-Length " + std::to_string(**length) + " for the " +
                 std::to_string(rangeBytes) + " bytes of Content-Range " + quoted(*rangeText);
      return true;
    }
    meta.size = range->total;
    if (options.onMeta) options.onMeta(meta);
    return true;
  };
  handler.onBody = [&](const char* data, size_t size) {
    if (mismatch) return false;
    return sink(data, size);
  };

  auto response = impl_->send(call, ctx, &handler);
  if (mismatch) return fail(*mismatch);
  if (!response) return fail(response.error());
  return meta;
}

bool Client::pause(const CancelContext& ctx, std::chrono::milliseconds length) const {
  return impl_->pause(ctx, length);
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
