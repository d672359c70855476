// HttpTransport over WinHTTP: the only file of the program that includes winhttp.h.
#include "platform/http_transport.h"
#include "platform/http_transport_winhttp_internal.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "platform/http_proxy.h"
#include "platform/unicode_win32.h"

namespace varnok::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How often a wait for WinHTTP wakes to look at the cancellation and the
// stall clock.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr DWORD kReceiveBufferBytes = 512 * 1024;

// Socket errors that wine's WinHTTP passes through unchanged where Windows
// reports its own codes (WSAETIMEDOUT, WSAECONNREFUSED, WSAECONNRESET,
// WSAECONNABORTED).
constexpr DWORD kSocketTimedOut = 10060;
constexpr DWORD kSocketRefused = 10061;
constexpr DWORD kSocketReset = 10054;
constexpr DWORD kSocketAborted = 10053;

// The cause of a failed WinHTTP call, for its error kind.
TransportFailure failureOf(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case kSocketRefused:
      return TransportFailure::Refused;
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return TransportFailure::Timeout;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case kSocketReset:
    case kSocketAborted:
      return TransportFailure::Reset;
    // The peer closed the connection before a complete answer: no status
    // line, or headers cut short.
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return TransportFailure::Truncated;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return TransportFailure::NameResolution;
    // wine reports an untrusted certificate as a secure channel error.
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return TransportFailure::Tls;
    // Headers past WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE (64 KiB by default).
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return TransportFailure::Protocol;
    default:
      return TransportFailure::Other;
  }
}

// Words for the codes a user meets, the same on every system and in every
// language (wine has no texts for WinHTTP's codes at all); empty for others.
std::string_view wordsFor(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return "cannot connect to the server";
    case kSocketRefused:
      return "the server refused the connection";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "server name not found";
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return "the server did not answer in time";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "the connection to the server broke";
    case kSocketReset:
      return "the server closed the connection";
    case kSocketAborted:
      return "the connection was aborted";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "the server's answer was cut short or malformed";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "certificate not trusted";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "certificate for another host name";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "certificate expired or not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
      return "certificate revoked";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
      return "certificate revocation could not be checked";
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
      return "certificate invalid";
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return "certificate not meant for a server";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "secure channel failed";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "certificate refused";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return "the server asks for a client certificate";
    default:
      return {};
  }
}

// Windows fails a refused certificate with ERROR_WINHTTP_SECURE_FAILURE and
// says why only in the flags of the WINHTTP_CALLBACK_STATUS_SECURE_FAILURE
// report before it: their words, or empty.
std::string certificateWords(DWORD secureFlags) {
  static constexpr std::pair<DWORD, DWORD> kFlagCodes[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, ERROR_WINHTTP_SECURE_INVALID_CA},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_CERT_CN_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_CERT_DATE_INVALID},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, ERROR_WINHTTP_SECURE_CERT_REVOKED},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, ERROR_WINHTTP_SECURE_CERT_REV_FAILED},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, ERROR_WINHTTP_SECURE_INVALID_CERT},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, ERROR_WINHTTP_SECURE_CHANNEL_ERROR},
  };
  std::string words;
  for (const auto& [flag, code] : kFlagCodes) {
    if ((secureFlags & flag) == 0) continue;
    if (!words.empty()) words += ", ";
    words += wordsFor(code);
  }
  return words;
}

}  // namespace

// The one place where WinHTTP's error codes become our errors.
Error winHttpError(unsigned long code, unsigned long secureFlags) {
  const TransportFailure failure = failureOf(code);
  const std::string_view category = describe(failure);
  std::string words = failure == TransportFailure::Tls ? certificateWords(secureFlags) : "";
  if (words.empty()) words = wordsFor(code);
  if (words.empty()) {
    words = win32Message(code);
    // win32Message falls back to the bare number, which the brackets give.
    if (words == "error " + std::to_string(code)) words = "unknown error";
  }
  return transportError(failure, std::string(category) + ": " + words + " [" +
                                     std::to_string(code) + "]");
}

namespace {

// How many bytes to ask of the next large read (see readBody).
// Windows completes a read with what has arrived, but wine's WinHTTP only
// once the whole read is in, so on a slow line a read of the whole buffer
// could outlast the stall timeout. The size follows the rate of the reads so
// far: about a quarter of a second of data, within [kSmallestRead,
// kReceiveBufferBytes], starting small until the first read shows the rate.
class ReadSize {
 public:
  DWORD next() const { return next_; }
  void record(DWORD bytes, Clock::duration took) {
    const double seconds = std::chrono::duration<double>(took).count();
    const double wanted = seconds > 0 ? bytes / seconds * kSecondsPerRead : kReceiveBufferBytes;
    next_ = wanted >= kReceiveBufferBytes ? kReceiveBufferBytes
            : wanted <= kSmallestRead     ? kSmallestRead
                                          : static_cast<DWORD>(wanted);
  }

 private:
  static constexpr DWORD kSmallestRead = 16 * 1024;
  static constexpr double kSecondsPerRead = 0.25;
  DWORD next_ = kSmallestRead;
};

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetPtr = std::unique_ptr<void, InternetDeleter>;

// A lock and a condition variable of the system's own (slim reader-writer
// lock, CONDITION_VARIABLE): the two threads of a request meet at every read,
// and winpthreads' condition variables take a process-wide spin lock on first
// use and at destruction, one per request here, which the downloader's
// threads then spin on (and wine turns each of their waits into a call to its
// server).
class SlimLock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }
  // Requires: held. Releases it while waiting; false when `timeout` passed.
  bool wait(CONDITION_VARIABLE& cv, std::chrono::milliseconds timeout) {
    return SleepConditionVariableSRW(&cv, &lock_, static_cast<DWORD>(timeout.count()), 0) != 0;
  }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

// The state one request shares with WinHTTP's callback thread. WinHTTP runs
// the request asynchronously, so the calling thread can stop waiting at any
// moment (cancellation, stall): it then closes the request handle and leaves.
// The state, and the buffer a read may still be filling, live until WinHTTP
// reports the handle closed, which is its last call for the handle.
struct RequestState {
  SlimLock mutex;
  CONDITION_VARIABLE cv = CONDITION_VARIABLE_INIT;
  bool completed = false;  // guarded by mutex: the operation in flight ended
  DWORD error = 0;         // guarded by mutex: its failure, 0 on success
  DWORD bytes = 0;         // guarded by mutex: bytes read
  // Guarded by mutex: WINHTTP_CALLBACK_STATUS_FLAG_* of a refused
  // certificate, reported before the request fails.
  DWORD secureFlags = 0;
  // Filled by reads; sized once the response's length is known.
  std::unique_ptr<char[]> buffer;
  DWORD bufferSize = 0;
  std::shared_ptr<RequestState> self;  // released when the handle closes

  void complete(DWORD err, DWORD count) {
    {
      std::scoped_lock lock(mutex);
      completed = true;
      error = err;
      bytes = count;
    }
    WakeAllConditionVariable(&cv);
  }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                       DWORD infoLength) noexcept {
  auto* state = reinterpret_cast<RequestState*>(context);
  if (state == nullptr) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      state->complete(0, 0);
      break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
      state->complete(0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      state->complete(0, infoLength);
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info != nullptr && infoLength >= sizeof(DWORD)) {
        std::scoped_lock lock(state->mutex);
        state->secureFlags |= *static_cast<DWORD*>(info);
      }
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
      auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
      state->complete(result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
      break;
    }
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING: {
      // Dropped outside any lock of the state; this may free it.
      std::shared_ptr<RequestState> last = std::move(state->self);
      break;
    }
    default:
      break;
  }
}

// The parts of a URL that WinHTTP takes separately.
struct UrlParts {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring pathAndQuery;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  auto wide = widenStrict(url);
  if (!wide) return std::nullopt;
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(wide->c_str(), static_cast<DWORD>(wide->size()), 0, &parts)) {
    return std::nullopt;
  }
  UrlParts out;
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
    return std::nullopt;
  }
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.pathAndQuery.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.pathAndQuery.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (out.pathAndQuery.empty()) out.pathAndQuery = L"/";
  return out;
}

// Status and headers of the response in hand.
bool readResponseHead(HINTERNET request, HttpResponse& response) {
  DWORD status = 0;
  DWORD size = sizeof status;
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    return false;
  }
  response.status = static_cast<long>(status);
  size = 0;
  WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return true;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                           raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return true;
  }
  raw.resize(size / sizeof(wchar_t));
  std::string text = narrow(raw);
  size_t at = text.find("\r\n");  // after the status line
  while (at != std::string::npos && at + 2 < text.size()) {
    size_t start = at + 2;
    size_t end = text.find("\r\n", start);
    std::string_view line(text.data() + start,
                          (end == std::string::npos ? text.size() : end) - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      response.headers.emplace_back(toLowerAscii(trimSpace(line.substr(0, colon))),
                                    trimSpace(line.substr(colon + 1)));
    }
    at = end;
  }
  return true;
}

// The waits of one request. Each asynchronous WinHTTP call is started, then
// waited for until it ends, the context is cancelled (the wait wakes at
// once), no call has ended for the stall timeout, or the body's bytes fell
// below the low-speed floor. On a failure, and at the
// end, the request handle is closed; a read that WinHTTP may still be
// finishing then fills the state's buffer, which the state keeps alive.
class Exchange {
 public:
  // Takes over closing `request`; `state` is the one its callback reports to.
  Exchange(HINTERNET request, std::shared_ptr<RequestState> state, const CancelContext& ctx,
           std::chrono::milliseconds stallTimeout, const LowSpeedFloor& lowSpeed)
      : request_(request),
        state_(std::move(state)),
        ctx_(ctx),
        stallTimeout_(stallTimeout),
        speed_(lowSpeed, lastProgress_),
        wake_(ctx.token(), Waker{state_.get()}) {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() { close(); }

  // Starts one call with `start` (true when WinHTTP took it) and waits for
  // its end. Returns the bytes it reported. Fails with the cancellation error
  // unchanged, a timeout after a stall or below the low-speed floor, or the
  // WinHTTP error; the handle is closed then.
  template <class Start>
  Result<DWORD> await(Start start) {
    // Looked at before each call too: while data keeps coming, every wait
    // ends with a completion and never reaches the checks below.
    if (ctx_.cancelled()) return fail(cancelled());
    if (speed_.belowFloor(Clock::now())) return fail(tooSlow());
    {
      std::scoped_lock lock(state_->mutex);
      state_->completed = false;
      state_->error = 0;
      state_->bytes = 0;
    }
    if (!start()) return fail(failed(GetLastError()));
    std::unique_lock lock(state_->mutex);
    while (!state_->completed) {
      if (ctx_.cancelled()) {
        lock.unlock();
        return fail(cancelled());
      }
      if (Clock::now() - lastProgress_ > stallTimeout_) {
        lock.unlock();
        close();
        return fail(transportError(TransportFailure::Timeout,
                                   "timeout: no data received for " +
                                       std::to_string(stallTimeout_.count()) + " ms"));
      }
      if (speed_.belowFloor(Clock::now())) {
        lock.unlock();
        return fail(tooSlow());
      }
      state_->mutex.wait(state_->cv, kPollInterval);
    }
    lastProgress_ = Clock::now();
    const DWORD error = state_->error;
    const DWORD bytes = state_->bytes;
    const DWORD secureFlags = state_->secureFlags;
    lock.unlock();
    if (error != 0) return fail(failed(error, secureFlags));
    return bytes;
  }

  // Counts body bytes handed over, against the low-speed floor.
  void received(DWORD bytes) { speed_.received(bytes); }

  // Makes the buffer reads fill: `size` bytes, not zeroed.
  void allocateBuffer(DWORD size) {
    state_->buffer = std::make_unique_for_overwrite<char[]>(size);
    state_->bufferSize = size;
  }
  const char* buffer() const { return state_->buffer.get(); }
  DWORD bufferSize() const { return state_->bufferSize; }
  // The bytes that can be read without waiting, or else (after a wait) the
  // next bytes to arrive; 0 at the end of the body.
  Result<DWORD> available() {
    return await([&] { return WinHttpQueryDataAvailable(request_, nullptr); });
  }
  // Reads up to `want` bytes (at most bufferSize()) into buffer(); 0 at the
  // end of the body.
  Result<DWORD> read(DWORD want) {
    return await([&] { return WinHttpReadData(request_, state_->buffer.get(), want, nullptr); });
  }

  // Closes the handle and gives the error for a failed call: the
  // cancellation error when the context was cancelled meanwhile (WinHTTP
  // then reports the closed handle, not the cause).
  Error failed(DWORD code, DWORD secureFlags = 0) {
    close();
    if (ctx_.cancelled()) return ctx_.error();
    return winHttpError(code, secureFlags);
  }
  Error cancelled() {
    close();
    return ctx_.error();
  }
  Error tooSlow() {
    close();
    return transportError(TransportFailure::Timeout, speed_.describe());
  }
  // The receiver stopped the body: it may have done so for the cancellation.
  Error abortedByReceiver() {
    close();
    if (ctx_.cancelled()) return ctx_.error();
    return transportError(TransportFailure::ReceiverAborted, "aborted by receiver");
  }
  void close() {
    if (!closed_) WinHttpCloseHandle(request_);
    closed_ = true;
  }

 private:
  // Wakes the wait at once when the context is cancelled.
  struct Waker {
    RequestState* state;
    void operator()() const {
      // Taken so that the wake cannot fall between the waiter's look at the
      // context and its sleep.
      { std::scoped_lock lock(state->mutex); }
      WakeAllConditionVariable(&state->cv);
    }
  };

  HINTERNET request_;
  std::shared_ptr<RequestState> state_;
  const CancelContext& ctx_;
  const std::chrono::milliseconds stallTimeout_;
  Clock::time_point lastProgress_ = Clock::now();
  SpeedWatch speed_;  // after lastProgress_, which starts it
  bool closed_ = false;
  std::stop_callback<Waker> wake_;  // last: gone before anything it uses
};

// Reads the body of the response in hand into response.body, or hands it to
// `handler` (which asked for it) piece by piece.
//
// Each read that has to wait for the network is a round trip to WinHTTP's
// worker thread, so those reads are large: a few hundred per 100 MiB, where
// reading what had arrived took one per packet. But wine's WinHTTP serves any
// read that finds data waiting on the caller's thread, and blocks it there
// until the whole read is in, out of reach of the cancellation and the stall
// clock. So each round first takes what WinHTTP holds (asking how much is
// answered at once while data waits), and only then, with nothing held, asks
// for a large read. In a chunked body the next chunk's first bytes may stay
// held, so there every read takes only what is held.
Result<void> readBody(Exchange& exchange, HttpResponse& response, const ResponseHandler* handler) {
  // A length that counts the bytes we get (no content coding): the buffer
  // need not be larger, and the body is complete once that many are in,
  // without another round trip to learn that it has ended.
  // A chunked body's length is in its chunks, whatever Content-Length says.
  const std::string* transfer = response.header("transfer-encoding");
  const bool chunked =
      transfer != nullptr && toLowerAscii(*transfer).find("chunked") != std::string::npos;
  std::optional<uint64_t> length;
  if (const std::string* text = response.header("content-length");
      text != nullptr && !chunked && response.header("content-encoding") == nullptr) {
    if (auto n = parseInt64(*text); n && *n >= 0) length = static_cast<uint64_t>(*n);
  }
  exchange.allocateBuffer(
      length ? static_cast<DWORD>(std::clamp<uint64_t>(*length, 1, kReceiveBufferBytes))
             : kReceiveBufferBytes);
  uint64_t received = 0;
  bool ended = false;
  // Reads up to `want` bytes and passes them on; `ended` at the body's end.
  auto readInto = [&](DWORD want) -> Result<DWORD> {
    auto got = exchange.read(std::min(want, exchange.bufferSize()));
    if (!got) return got;
    ended = *got == 0;
    received += *got;
    exchange.received(*got);
    if (handler == nullptr) {
      response.body.append(exchange.buffer(), *got);
    } else if (*got > 0 && !handler->onBody(exchange.buffer(), *got)) {
      return fail(exchange.abortedByReceiver());
    }
    return got;
  };
  ReadSize readSize;
  auto complete = [&] { return ended || (length && received >= *length); };
  while (!complete()) {
    auto held = exchange.available();
    if (!held) return fail(held.error());
    if (*held == 0) break;
    if (auto got = readInto(*held); !got) return fail(got.error());
    if (chunked || complete()) continue;
    const Clock::time_point started = Clock::now();
    auto got = readInto(readSize.next());
    if (!got) return fail(got.error());
    readSize.record(*got, Clock::now() - started);
  }
  // WinHTTP may end a body that the peer cut short without an error; a
  // length that falls short of the announced one is a truncated transfer.
  if (length && received < *length) {
    exchange.close();
    return fail(transportError(TransportFailure::Truncated,
                               "unexpected EOF: " + std::to_string(received) + " of " +
                                   std::to_string(*length) + " bytes received"));
  }
  return {};
}

class WinHttpTransport final : public HttpTransport {
 public:
  static constexpr DWORD kMostConnections = 64;

  explicit WinHttpTransport(const TransportOptions& options) : options_(options) {
    agent_ = widen(options.userAgent.empty() ? "varnok-virorivi" : options.userAgent);
    const std::wstring& agent = agent_;
    // The system's proxy settings (WinHTTP's own, then the user's); older
    // systems without that access type fall back to WinHTTP's own settings.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
      session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
    }
    if (session_) allowConnections(session_.get());
  }
  WinHttpTransport(const WinHttpTransport&) = delete;
  WinHttpTransport& operator=(const WinHttpTransport&) = delete;

  Result<HttpResponse> perform(const HttpRequest& request, const CancelContext& ctx,
                               const ResponseHandler* handler) override {
    if (ctx.cancelled()) return fail(ctx.error());
    if (!session_) {
      return fail(transportError(TransportFailure::Other,
                                 "http transport: cannot open a WinHTTP session"));
    }
    try {
      return run(request, ctx, handler);
    } catch (const std::exception& e) {
      return fail(transportError(TransportFailure::ReceiverAborted,
                                  std::string("aborted by receiver: ") + e.what()));
    }
  }

 private:
  Result<HttpResponse> run(const HttpRequest& request, const CancelContext& ctx,
                           const ResponseHandler* handler) {
    auto url = splitUrl(request.url);
    if (!url) {
      return fail(transportError(TransportFailure::Other,
                                 "http transport: unsupported URL " + request.url));
    }
    // A proxy named by the environment variables takes the place of the
    // system's settings (which session_ follows): a session of its own.
    const std::optional<ProxyChoice> proxy = proxyFor(request.url, proxyVariables_);
    HINTERNET session = session_.get();
    if (proxyVariablesSet(proxyVariables_)) {
      session = sessionFor(proxy);
      if (session == nullptr) return fail(winHttpError(GetLastError()));
    }
    InternetPtr connection(WinHttpConnect(session, url->host.c_str(), url->port, 0));
    if (!connection) return fail(winHttpError(GetLastError()));
    std::wstring method = widen(request.method.empty() ? "GET" : request.method);
    // The URL is already percent-encoded and must go out byte for byte.
    DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
    if (url->secure) flags |= WINHTTP_FLAG_SECURE;
    HINTERNET raw = WinHttpOpenRequest(connection.get(), method.c_str(), url->pathAndQuery.c_str(),
                                       nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       flags);
    if (raw == nullptr) return fail(winHttpError(GetLastError()));

    auto state = std::make_shared<RequestState>();
    state->self = state;
    // From here on the handle is closed only by `exchange`, and the state
    // then stays alive until WinHTTP's last callback.
    Exchange exchange(raw, state, ctx, options_.stallTimeout, options_.lowSpeed);

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state.get());
    if (!WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(raw, &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                     WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      state->self.reset();
      return fail(winHttpError(GetLastError()));
    }
    int connectMs = static_cast<int>(options_.connectTimeout.count());
    int stallMs = static_cast<int>(options_.stallTimeout.count());
    WinHttpSetTimeouts(raw, connectMs, connectMs, stallMs, stallMs);
    DWORD disable = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(raw, WINHTTP_OPTION_DISABLE_FEATURE, &disable, sizeof disable);

    std::wstring headerBlock;
    for (const auto& [name, value] : request.headers) {
      headerBlock += widen(name) + L": " + widen(value) + L"\r\n";
    }

    HttpResponse response;
    // What the proxy was answered with after its first 407; a second one
    // ends the request.
    std::string tried;
    for (;;) {
      if (auto sent = exchange.await([&] {
            return WinHttpSendRequest(raw, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS
                                                               : headerBlock.c_str(),
                                      headerBlock.empty() ? 0 : static_cast<DWORD>(-1L),
                                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
          });
          !sent) {
        return fail(sent.error());
      }
      if (auto head = exchange.await([&] { return WinHttpReceiveResponse(raw, nullptr); });
          !head) {
        return fail(head.error());
      }
      response = HttpResponse();
      if (!readResponseHead(raw, response)) return fail(exchange.failed(GetLastError()));
      if (response.status != 407) break;
      if (!tried.empty()) return fail(proxyRefusal(raw, response, proxy, tried));
      tried = answerProxy(raw, proxy);
      if (tried.empty()) return fail(proxyRefusal(raw, response, proxy, tried));
    }
    bool streaming = false;
    if (handler != nullptr && handler->onHeaders) {
      streaming = handler->onHeaders(response) && static_cast<bool>(handler->onBody);
    }
    if (request.method == "HEAD") return response;
    if (auto body = readBody(exchange, response, streaming ? handler : nullptr); !body) {
      return fail(body.error());
    }
    return response;
  }

  // Gives `request` the credentials for its proxy's 407: the logged-on
  // user's own (Negotiate, NTLM) where the proxy takes them, else those of
  // the proxy's address in the environment variables. Returns what was given,
  // in words; empty when nothing could be.
  static std::string answerProxy(HINTERNET request, const std::optional<ProxyChoice>& proxy) {
    DWORD supported = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) ||
        target != WINHTTP_AUTH_TARGET_PROXY) {
      return "";
    }
    const bool credentials = proxy && proxy->hasCredentials();
    for (DWORD scheme : {DWORD{WINHTTP_AUTH_SCHEME_NEGOTIATE}, DWORD{WINHTTP_AUTH_SCHEME_NTLM}}) {
      if (!(supported & scheme)) continue;
      if (credentials) {
        const std::wstring user = widen(proxy->user);
        const std::wstring password = widen(proxy->password);
        if (WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(),
                                  password.c_str(), nullptr)) {
          return "the user name and password in its address";
        }
        continue;
      }
      // The default credentials go to a proxy only under the low policy;
      // set for this request alone, after its proxy asked.
      DWORD policy = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      WinHttpSetOption(request, WINHTTP_OPTION_AUTOLOGON_POLICY, &policy, sizeof policy);
      if (WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, nullptr, nullptr,
                                nullptr)) {
        return "the logged-on user's Windows credentials";
      }
    }
    if (credentials && (supported & (WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_DIGEST))) {
      const DWORD scheme = (supported & WINHTTP_AUTH_SCHEME_DIGEST) ? WINHTTP_AUTH_SCHEME_DIGEST
                                                                    : WINHTTP_AUTH_SCHEME_BASIC;
      const std::wstring user = widen(proxy->user);
      const std::wstring password = widen(proxy->password);
      if (WinHttpSetCredentials(request, WINHTTP_AUTH_TARGET_PROXY, scheme, user.c_str(),
                                password.c_str(), nullptr)) {
        return "the user name and password in its address";
      }
    }
    return "";
  }

  // The failure for a 407 that stays: names the proxy (from the variables,
  // or the system's settings) and what it asked for.
  static Error proxyRefusal(HINTERNET request, const HttpResponse& answer,
                            const std::optional<ProxyChoice>& proxy, const std::string& tried) {
    std::vector<std::string> offered;
    for (const auto& [name, value] : answer.headers) {
      if (name == "proxy-authenticate") offered.push_back(value);
    }
    std::string address = proxy ? proxy->address : std::string();
    if (address.empty()) {
      WINHTTP_PROXY_INFO info{};
      DWORD size = sizeof info;
      if (WinHttpQueryOption(request, WINHTTP_OPTION_PROXY, &info, &size)) {
        if (info.lpszProxy != nullptr) address = "http://" + narrow(info.lpszProxy);
        if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
        if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
      }
      if (address.empty()) address = "of the system's settings";
    }
    return proxyAuthenticationError(address, authSchemes(offered), tried);
  }

  // Connections follow the requests in flight (up to 32 parts or objects of
  // a download, with a listing or a HEAD beside them): no cap of WinHTTP's
  // own below that, on every session.
  static void allowConnections(HINTERNET session) {
    DWORD most = kMostConnections;
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &most, sizeof most);
    WinHttpSetOption(session, WINHTTP_OPTION_MAX_CONNS_PER_1_0_SERVER, &most, sizeof most);
  }

  // The session for requests through `proxy` (none: straight to the host),
  // opened at its first use and kept: WinHTTP takes a named proxy per
  // session (wine ignores one set on a request).
  HINTERNET sessionFor(const std::optional<ProxyChoice>& proxy) {
    const std::string key = proxy ? proxy->hostPort : std::string();
    std::scoped_lock lock(sessionsMutex_);
    auto found = proxySessions_.find(key);
    if (found != proxySessions_.end()) return found->second.get();
    const std::wstring name = widen(key);
    InternetPtr opened(WinHttpOpen(agent_.c_str(),
                                   proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY
                                         : WINHTTP_ACCESS_TYPE_NO_PROXY,
                                   proxy ? name.c_str() : WINHTTP_NO_PROXY_NAME,
                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!opened) return nullptr;
    allowConnections(opened.get());
    return proxySessions_.emplace(key, std::move(opened)).first->second.get();
  }

  const TransportOptions options_;
  const ProxyVariables proxyVariables_ = processProxyVariables();
  std::wstring agent_;
  InternetPtr session_;
  std::mutex sessionsMutex_;
  std::map<std::string, InternetPtr> proxySessions_;  // guarded by sessionsMutex_
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(const TransportOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

// WinHTTP needs no process-wide set-up.
void httpGlobalInit() {}

}  // namespace varnok::platform
