// Our object-storage client: listing, metadata and ranged reads over the
// platform's HTTP transport, every request signed with version 4.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/retry.h"
#include "platform/http_transport.h"

namespace varnok::platform {
class HttpTransport;
}

namespace varnok::oss {

struct ClientConfig {
  std::string region;           // bare region identifier, e.g. "cn-hangzhou"
  // "host[:port]" or "http(s)://host[:port]"; no scheme means https; empty
  // means endpointForRegion(region).
  std::string endpoint;
  std::string accessKeyId;
  std::string accessKeySecret;  // never appears in an error text
  // A transfer that receives nothing for this long fails (and may be retried).
  // Only the owning constructor uses it; tests shorten it.
  std::chrono::milliseconds stallTimeout{30000};
  // The transfer's low-speed floor (platform::LowSpeedFloor); only the
  // owning constructor uses it; tests raise it.
  platform::LowSpeedFloor lowSpeed{};
  // Pauses between attempts (this client's and its callers' in oss/); empty
  // means sleepOn. Tests record the pauses instead of waiting.
  Sleeper sleeper = nullptr;
};

// The endpoint for `region`: VARNOK_OSS_ENDPOINT from the environment when set,
// else the build-time host pattern with the region filled in.
std::string endpointForRegion(const std::string& region);

// The largest page the service lists (max-keys); every request costs a round
// trip, so long listings ask for this many.
inline constexpr int kMaxListKeys = 1000;

// The most of a listing page's body a client holds. A page of kMaxListKeys
// keys takes a few hundred KiB; even keys of 1023 bytes, every byte
// percent-encoded, make less than 4 MiB. A longer page fails the listing as
// soon as its bytes pass the bound.
inline constexpr size_t kMaxListPageBytes = 16 * 1024 * 1024;
// The most of an error document a client holds (the service's are a few KiB).
// A longer one is left unread: the error then says what the status says.
inline constexpr size_t kMaxErrorDocumentBytes = 1024 * 1024;

struct ListRequest {
  std::string bucket;
  std::string prefix;             // sent as is; omitted when empty
  std::string delimiter;          // omitted when empty
  int maxKeys = 0;                // omitted when 0
  std::string continuationToken;  // omitted when empty
};

struct ObjectSummary {
  std::string key;  // decoded
  int64_t size = 0;
  std::string etag;          // with its quotes
  std::string lastModified;  // as the service wrote it
  // StorageClass as listed ("Standard", "IA", "Archive", ...); empty when the
  // listing leaves it out.
  std::string storageClass = {};
};

struct ListPage {
  std::vector<std::string> commonPrefixes;  // decoded, full prefixes
  std::vector<ObjectSummary> contents;
  bool isTruncated = false;
  std::string nextContinuationToken;  // decoded
  // Echoes of the request, decoded; empty when the service left them out.
  std::string prefix;
  std::string delimiter;
  std::string startAfter;
};

struct ObjectMeta {
  int64_t size = 0;          // whole object size
  std::string etag;          // with its quotes
  std::string lastModified;  // the Last-Modified header as sent
  std::optional<uint64_t> crc64;  // x-oss-hash-crc64ecma, when the service sent it
  // The service sent x-oss-hash-crc64ecma, but not as a decimal number that
  // fits in 64 bits: the checksum exists and cannot be checked.
  bool crc64Unreadable = false;
  // The 16 bytes of the MD5 of the whole object that Content-MD5 gives, when
  // the service sent it.
  std::optional<std::string> contentMd5;
  // The service sent Content-MD5, but not as the Base64 of 16 bytes.
  bool contentMd5Unreadable = false;
};

struct GetOptions {
  // Inclusive byte range; none fetches the whole object. A ranged request sends
  // x-oss-range-behavior: standard and accepts only 206 with the range asked for.
  std::optional<std::pair<int64_t, int64_t>> range;
  std::string ifMatch;  // ETag (with quotes) the object must still have; empty: none
  // Called once with the answer's metadata as soon as a successful answer's
  // headers are in and accepted, before its first body byte; so a caller whose
  // body breaks off still learns which version it was receiving.
  std::function<void(const ObjectMeta&)> onMeta;
};

// Receives body bytes in order. Return false to stop; the call then fails with
// the error the sink reports through its own channel ("aborted by receiver" here).
using BodySink = std::function<bool(const char* data, size_t size)>;

// Thread safety: every method may be called from several threads at once;
// connections are kept alive and reused across calls.
// Cancellation: a cancelled `ctx` ends an outstanding request within about
// 100 ms, and the call returns the cancellation error unchanged.
// Error texts: service errors read
//   "oss: service error: status 403, AccessDenied: <message>, request id <id>"
// and transport errors carry the transport's text. No text holds the secret
// or a signature.
// Error kinds: a service error's kind follows its status (408, 429 and 5xx
// Transient, 404 NotFound, 412 PreconditionFailed, others Permanent); a
// transport error keeps the transport's kind; an answer the client refuses
// (a wrong range, a missing length, a listing page past kMaxListPageBytes) is
// Permanent.
// Codings: every request sends Accept-Encoding: identity, and a successful
// answer with any other Content-Encoding (or a Transfer-Encoding other than
// chunked) is refused, Permanent, before a byte of it reaches the caller.
class Client {
 public:
  // Makes the client; sends nothing. An invalid region, endpoint or bucket
  // name is reported by each request (`oss: invalid region "..."` etc.) before
  // anything is sent, never here.
  explicit Client(ClientConfig config);
  // For tests: a client over a given transport (not owned; must outlive the client).
  Client(ClientConfig config, platform::HttpTransport& transport);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One page of ListObjectsV2 (encoding-type=url, decoded on arrival).
  // Transient failures (a busy or throttling service, a broken connection)
  // are retried by this client: kListRetry below; each pause ends at once
  // when `ctx` is cancelled.
  [[nodiscard]] Result<ListPage> listObjectsV2(const ListRequest& request,
                                               const CancelContext& ctx) const;
  // HEAD of an object; retried like a listing. HEAD errors have no body, so
  // a 404 reads "status 404, NoSuchKey" unless the service said more.
  [[nodiscard]] Result<ObjectMeta> headObject(const std::string& bucket, const std::string& key,
                                              const CancelContext& ctx) const;
  // GET of an object, or of one range of it, streamed to `sink`. Returns the
  // object's metadata as the response told it (size is the whole object's).
  // A 412 from If-Match fails with kind PreconditionFailed.
  // A ranged request answered with anything but 206 and the range asked for
  // (an end past the object may be clipped) fails before a byte reaches `sink`.
  // One request, never retried here: the caller owns the retries of its reads,
  // since only it knows where a broken body may continue.
  [[nodiscard]] Result<ObjectMeta> getObject(const std::string& bucket, const std::string& key,
                                             const GetOptions& options, const BodySink& sink,
                                             const CancelContext& ctx) const;

  // Pauses for `pause` with this client's sleeper; returns true when `ctx`
  // was cancelled first.
  bool pause(const CancelContext& ctx, std::chrono::milliseconds pause) const;

  // Requests of one listing page or HEAD: 3 attempts for transient failures,
  // pauses of 100 ms and 200 ms (each shortened by up to half at random).
  static constexpr RetryPolicy kRequestRetry{3, std::chrono::milliseconds(100), true};
  // Requests of one listing page: kPatientRetry, as a file's attempts have. A
  // service that throttles (503 SlowDown) asks for fewer requests for a
  // while; a listing failure ends the login or the task, so it is worth the
  // same patience as a file.
  static constexpr RetryPolicy kListRetry = kPatientRetry;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Walks the pages of one listing: the first page, then each page after a
// truncated one with its continuation token. A token that comes back a second
// time fails next() ("oss: listing returned continuation token ... a second
// time") and ends the walk.
class ListPaginator {
 public:
  // `client` must outlive the paginator.
  ListPaginator(const Client& client, ListRequest request);
  bool hasNext() const;
  [[nodiscard]] Result<ListPage> next(const CancelContext& ctx);

 private:
  const Client& client_;
  ListRequest request_;
  bool first_ = true;
  bool truncated_ = false;
  // Every continuation token this listing has handed out; one seen again
  // fails the listing instead of looping.
  std::unordered_set<std::string> seenTokens_;
};

}  // namespace varnok::oss
