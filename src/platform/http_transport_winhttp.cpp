// HttpTransport over WinHTTP: the only file of the program that includes winhttp.h.
#include "platform/http_transport.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/strings.h"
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

// The one place where WinHTTP's error codes become our errors: the kind from
// failureOf, and a text that names the cause for the reader followed by the
// system's own message.
Error winHttpError(DWORD code) {
  const TransportFailure failure = failureOf(code);
  std::string_view category = "http transport";
  switch (failure) {
    case TransportFailure::Refused:
      category = "connection refused";
      break;
    case TransportFailure::Timeout:
      category = "timeout";
      break;
    case TransportFailure::Reset:
      category = "connection reset";
      break;
    case TransportFailure::Truncated:
      category = "unexpected EOF";
      break;
    case TransportFailure::NameResolution:
      category = "could not resolve host";
      break;
    case TransportFailure::Tls:
      category = "tls";
      break;
    case TransportFailure::Protocol:
      category = "protocol error";
      break;
    case TransportFailure::ReceiverAborted:
    case TransportFailure::Other:
      break;
  }
  return transportError(failure, std::string(category) + ": " + win32Message(code));
}

struct InternetDeleter {
  void operator()(HINTERNET h) const { WinHttpCloseHandle(h); }
};
using InternetPtr = std::unique_ptr<void, InternetDeleter>;

// The state one request shares with WinHTTP's callback thread. WinHTTP runs
// the request asynchronously, so the calling thread can stop waiting at any
// moment (cancellation, stall): it then closes the request handle and leaves.
// The state, and the buffer a read may still be filling, live until WinHTTP
// reports the handle closed, which is its last call for the handle.
struct RequestState {
  std::mutex mutex;
  std::condition_variable cv;
  bool completed = false;  // guarded by mutex: the operation in flight ended
  DWORD error = 0;         // guarded by mutex: its failure, 0 on success
  DWORD bytes = 0;         // guarded by mutex: bytes available or read
  std::vector<char> buffer;
  std::shared_ptr<RequestState> self;  // released when the handle closes

  void complete(DWORD err, DWORD count) {
    {
      std::scoped_lock lock(mutex);
      completed = true;
      error = err;
      bytes = count;
    }
    cv.notify_all();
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

class WinHttpTransport final : public HttpTransport {
 public:
  explicit WinHttpTransport(const TransportOptions& options) : options_(options) {
    std::wstring agent = widen(options.userAgent.empty() ? "varnok-virorivi" : options.userAgent);
    // The system's proxy settings (WinHTTP's own, then the user's); older
    // systems without that access type fall back to WinHTTP's own settings.
    session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
    if (!session_) {
      session_.reset(WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                                 WINHTTP_FLAG_ASYNC));
    }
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
  // Why the wait for an operation ended early.
  enum class Stop { None, Cancelled, Stalled };

  Result<HttpResponse> run(const HttpRequest& request, const CancelContext& ctx,
                           const ResponseHandler* handler) {
    auto url = splitUrl(request.url);
    if (!url) {
      return fail(transportError(TransportFailure::Other,
                                 "http transport: unsupported URL " + request.url));
    }
    InternetPtr connection(WinHttpConnect(session_.get(), url->host.c_str(), url->port, 0));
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
    state->buffer.resize(kReceiveBufferBytes);
    state->self = state;
    // From here on the handle is closed only through `closer`, and the
    // state then stays alive until WinHTTP's last callback.
    auto closer = [raw, done = false]() mutable {
      if (!done) WinHttpCloseHandle(raw);
      done = true;
    };
    struct CloseOnExit {
      decltype(closer)& close;
      ~CloseOnExit() { close(); }
    } closeOnExit{closer};

    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(state.get());
    if (!WinHttpSetOption(raw, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context) ||
        WinHttpSetStatusCallback(raw, &onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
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

    Clock::time_point lastProgress = Clock::now();
    // Starts one asynchronous operation and waits for its end, the
    // cancellation or a stall. Returns the operation's error code (0 when it
    // succeeded) or why the wait stopped.
    auto await = [&](auto start) -> std::pair<Stop, DWORD> {
      // Looked at before each operation too: while data keeps coming, every
      // wait ends with a completion and never reaches the checks below.
      if (ctx.cancelled()) return {Stop::Cancelled, 0};
      {
        std::scoped_lock lock(state->mutex);
        state->completed = false;
        state->error = 0;
        state->bytes = 0;
      }
      if (!start()) return {Stop::None, GetLastError()};
      std::unique_lock lock(state->mutex);
      while (!state->cv.wait_for(lock, kPollInterval, [&] { return state->completed; })) {
        if (ctx.cancelled()) return {Stop::Cancelled, 0};
        if (Clock::now() - lastProgress > options_.stallTimeout) return {Stop::Stalled, 0};
      }
      lastProgress = Clock::now();
      return {Stop::None, state->error};
    };
    // Wakes a wait at once when the context is cancelled.
    std::stop_callback wake(ctx.token(), [&state] {
      std::scoped_lock lock(state->mutex);
      state->cv.notify_all();
    });
    auto failure = [&](Stop stop, DWORD code) -> std::unexpected<Error> {
      closer();
      if (stop == Stop::Cancelled || ctx.cancelled()) return fail(ctx.error());
      if (stop == Stop::Stalled) {
        return fail(transportError(
            TransportFailure::Timeout,
            "timeout: no data received for " + std::to_string(stallMs) + " ms"));
      }
      if (code == ERROR_WINHTTP_OPERATION_CANCELLED && ctx.cancelled()) return fail(ctx.error());
      return fail(winHttpError(code));
    };

    auto [sendStop, sendCode] = await([&] {
      return WinHttpSendRequest(raw, headerBlock.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS
                                                         : headerBlock.c_str(),
                                headerBlock.empty() ? 0 : static_cast<DWORD>(-1L),
                                WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
    });
    if (sendStop != Stop::None || sendCode != 0) return failure(sendStop, sendCode);
    auto [headStop, headCode] = await([&] { return WinHttpReceiveResponse(raw, nullptr); });
    if (headStop != Stop::None || headCode != 0) return failure(headStop, headCode);

    HttpResponse response;
    if (!readResponseHead(raw, response)) return failure(Stop::None, GetLastError());
    bool streaming = false;
    if (handler != nullptr && handler->onHeaders) {
      streaming = handler->onHeaders(response) && static_cast<bool>(handler->onBody);
    }
    if (request.method == "HEAD") return response;

    uint64_t received = 0;
    for (;;) {
      auto [availStop, availCode] = await([&] { return WinHttpQueryDataAvailable(raw, nullptr); });
      if (availStop != Stop::None || availCode != 0) return failure(availStop, availCode);
      DWORD available = state->bytes;
      if (available == 0) break;
      DWORD want = available < kReceiveBufferBytes ? available : kReceiveBufferBytes;
      auto [readStop, readCode] = await([&] {
        return WinHttpReadData(raw, state->buffer.data(), want, nullptr);
      });
      if (readStop != Stop::None || readCode != 0) return failure(readStop, readCode);
      DWORD got = state->bytes;
      if (got == 0) break;
      received += got;
      if (streaming) {
        if (!handler->onBody(state->buffer.data(), got)) {
          closer();
          if (ctx.cancelled()) return fail(ctx.error());
          return fail(transportError(TransportFailure::ReceiverAborted, "aborted by receiver"));
        }
      } else {
        response.body.append(state->buffer.data(), got);
      }
    }
    // WinHTTP may end a body that the peer cut short without an error; a
    // length that falls short of the announced one is a truncated transfer.
    if (const std::string* length = response.header("content-length");
        length != nullptr && response.header("content-encoding") == nullptr) {
      auto announced = parseInt64(*length);
      if (announced && *announced >= 0 && received < static_cast<uint64_t>(*announced)) {
        closer();
        return fail(transportError(TransportFailure::Truncated,
                                   "unexpected EOF: " + std::to_string(received) + " of " +
                                       std::to_string(*announced) + " bytes received"));
      }
    }
    return response;
  }

  const TransportOptions options_;
  InternetPtr session_;
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(const TransportOptions& options) {
  return std::make_unique<WinHttpTransport>(options);
}

// WinHTTP needs no process-wide set-up.
void httpGlobalInit() {}

}  // namespace varnok::platform
