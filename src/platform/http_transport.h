// The HTTP transport: one request at a time per call, safe from many threads.
// libcurl serves it on POSIX (http_transport_curl.cpp), WinHTTP on Windows
// (http_transport_winhttp.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"

namespace varnok::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;  // "GET" or "HEAD"
  std::string url;     // complete URL, already percent-encoded; sent byte for byte
  HttpHeaders headers;  // sent in this order
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names lower-cased, values trimmed, in arrival order
  std::string body;     // the body, unless a ResponseHandler streamed it

  // The first header of that name (lower-case), or nullptr.
  const std::string* header(std::string_view lowerName) const;
};

// Lets a caller stream a response body instead of buffering it.
struct ResponseHandler {
  // Called once the status line and headers are in, before any body byte.
  // Return true to have the body passed to onBody, false to have it buffered
  // into HttpResponse::body (for error documents), however long it is: a
  // caller that must bound what it holds streams the body and counts.
  std::function<bool(const HttpResponse&)> onHeaders;
  // Called with each chunk of the body. Return false to abort the transfer;
  // perform then fails with the text "aborted by receiver".
  std::function<bool(const char* data, size_t size)> onBody;
};

// Why a transfer failed, in words every transport maps its own codes to
// (libcurl's CURLcode, WinHTTP's and the socket layer's error codes). The
// error kind follows from the cause alone, never from the text a library wrote.
enum class TransportFailure {
  Refused,          // nobody accepted the connection
  Reset,            // the connection broke while sending or receiving
  Timeout,          // connecting took too long, or the peer went silent
  Truncated,        // the answer ended before it was complete (unexpected EOF)
  NameResolution,   // the host name is unknown
  Tls,              // certificate or TLS set-up refused
  ReceiverAborted,  // the caller's ResponseHandler stopped the transfer
  // The peer broke the protocol (headers past kMaxResponseHeaderBytes, a
  // malformed answer); it would answer alike again.
  Protocol,
  Other,            // anything else; not worth another attempt
};

// The most the status line and headers of one answer may hold, interim
// answers (100 Continue) included; the service sends a few KiB. Past it the
// transfer fails with TransportFailure::Protocol. WinHTTP's default limit.
inline constexpr size_t kMaxResponseHeaderBytes = 64 * 1024;

// Transient for the failures another attempt may cure (refused, reset,
// timeout, truncated); Permanent otherwise.
ErrorKind errorKindOf(TransportFailure failure);

// The words that begin a failed transfer's text, the same for every
// transport: "connection refused", "connection reset", "timeout",
// "unexpected EOF", "could not resolve host", "tls", "protocol error",
// "aborted by receiver", and "http transport" for any other cause.
std::string_view describe(TransportFailure failure);

// The error a transport returns for `failure`, with the transport's `text`.
inline Error transportError(TransportFailure failure, std::string text) {
  return Error(std::move(text), errorKindOf(failure));
}

// The low-speed floor: a transfer that, once it has run for `window`, got
// fewer than `bytesPerSecond` bytes a second on average over the last
// `window` fails as a timeout (TransportFailure::Timeout, so Transient), and
// its caller continues from the byte reached, as after a stall. It ends an
// answer that trickles in without ever falling silent, which the stall rule
// alone would keep open for ever.
// 1 KiB/s over 60 s: a real line, however slow and far, moves far more per
// request (even 32 requests at once on a 1 Mbit/s line with 200 ms round
// trips get about 4 KiB/s each, and a lost packet's retransmissions are over
// in seconds), while a minute is long enough to ride out a burst of losses
// or a busy moment of the service. A window shorter than the stall timeout
// makes the floor the stricter rule; bytesPerSecond 0 turns it off.
struct LowSpeedFloor {
  int64_t bytesPerSecond = 1024;
  std::chrono::milliseconds window{60000};
};

struct TransportOptions {
  std::chrono::milliseconds connectTimeout{10000};
  // A transfer that receives no byte for this long fails with a text containing "timeout".
  std::chrono::milliseconds stallTimeout{30000};
  std::string userAgent;  // e.g. "varnok-virorivi/2.1.0"
  LowSpeedFloor lowSpeed{};
};

// Watches one transfer against a LowSpeedFloor. The transport tells it of
// the bytes received (libcurl: header lines and body; WinHTTP: the body,
// since it hands over a header block only whole, and a wait for one is
// bounded by the stall rule) and asks it at each of its wake-ups; one thread
// at a time. The average is taken over the last window, measured
// from marks taken every eighth of a window, so a crawl after a fast start is
// noticed at most an eighth of a window late.
class SpeedWatch {
 public:
  using Clock = std::chrono::steady_clock;

  SpeedWatch(const LowSpeedFloor& floor, Clock::time_point start);

  void received(size_t bytes) { total_ += bytes; }
  // True once the transfer has run for the window and got less than the
  // floor over the last window up to `now`.
  bool belowFloor(Clock::time_point now);
  // The words of the failure: "timeout: less than <n> bytes/s for <ms> ms".
  std::string describe() const;

 private:
  struct Mark {
    Clock::time_point at;
    uint64_t total = 0;
  };
  static constexpr int kMarksPerWindow = 8;

  LowSpeedFloor floor_;
  uint64_t total_ = 0;  // bytes so far
  // Oldest first; the first is the newest one at least a window old, once
  // the transfer is that old.
  std::vector<Mark> marks_;
};

// Thread safety: perform() may be called from several threads at once.
// Connections are kept alive and reused across calls.
class HttpTransport {
 public:
  virtual ~HttpTransport() = default;

  // Performs one request. HTTP error statuses are not failures here: they come
  // back as a response. Fails with transportError(): the kind comes from the
  // TransportFailure, the text names the cause for the reader ("connection
  // refused", "connection reset", "timeout", "unexpected EOF", "could not
  // resolve host", "protocol error", ...). Returns the cancellation error
  // unchanged when `ctx` is cancelled meanwhile (the request ends within about
  // 100 ms of the cancellation).
  // Redirects are not followed; TLS certificates and host names are verified.
  [[nodiscard]] virtual Result<HttpResponse> perform(const HttpRequest& request,
                                                     const CancelContext& ctx,
                                                     const ResponseHandler* handler) = 0;
};

std::unique_ptr<HttpTransport> makeHttpTransport(const TransportOptions& options);

// Process-wide set-up of the HTTP stack; call once from main before any thread starts.
void httpGlobalInit();

}  // namespace varnok::platform
