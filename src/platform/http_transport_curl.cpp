// HttpTransport over libcurl: the only file of the program that includes curl.
#include "platform/http_transport.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/strings.h"
#include "platform/http_proxy.h"

namespace varnok::platform {
namespace {

// How long one wait for socket activity may last, so that cancellation is
// noticed within about this time even when the peer sends nothing and the
// wake-up from the cancelling thread were missed.
constexpr int kPollIntervalMs = 100;
constexpr long kReceiveBufferBytes = 512 * 1024;  // libcurl's largest

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using SharePtr = std::unique_ptr<CURLSH, ShareDeleter>;

// One reusable connection slot. The multi handle owns the connection cache,
// so a slot taken again later finds its kept-alive connection there.
struct Slot {
  EasyPtr easy;
  MultiPtr multi;
  // libcurl writes a failure's text here; the handle keeps pointing at it
  // between requests.
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
};

using Clock = std::chrono::steady_clock;

// State of one transfer, reached from the C callbacks through their user pointer.
struct Transfer {
  const CancelContext* ctx = nullptr;
  const ResponseHandler* handler = nullptr;
  HttpResponse response;
  // When the peer last sent anything (header line or body bytes).
  Clock::time_point lastReceived = Clock::now();
  // Every byte received, against the low-speed floor; made anew per request.
  SpeedWatch speed{LowSpeedFloor{}, lastReceived};
  bool headersDelivered = false;
  // The header block in hand ended with its blank line.
  bool headerBlockEnded = false;
  // Bytes of status lines and headers so far, interim answers included.
  size_t headerBytes = 0;
  // Set when headerBytes passed kMaxResponseHeaderBytes; the transfer is
  // aborted at that line.
  bool headersTooLarge = false;
  bool streaming = false;
  bool receiverAborted = false;
  // Set when a callback of the caller threw; the transfer is aborted with it.
  std::optional<std::string> callbackFailure;

  // Hands the completed header block to the handler once. Returns false when
  // the handler threw.
  bool deliverHeaders() noexcept {
    if (headersDelivered) return true;
    headersDelivered = true;
    if (handler == nullptr || !handler->onHeaders) return true;
    try {
      streaming = handler->onHeaders(response) && static_cast<bool>(handler->onBody);
    } catch (const std::exception& e) {
      callbackFailure = e.what();
      return false;
    } catch (...) {
      callbackFailure = "unknown exception";
      return false;
    }
    return true;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  t->lastReceived = Clock::now();
  t->speed.received(length);
  // Trailers after the body must not disturb the header block already delivered.
  if (t->headersDelivered) return length;
  // Counted over every block of the answer, so that interim answers cannot
  // add up to more than the bound either.
  t->headerBytes += length;
  if (t->headerBytes > kMaxResponseHeaderBytes) {
    t->headersTooLarge = true;
    return 0;
  }
  try {
    std::string_view line(data, length);
    t->headerBlockEnded = line == "\r\n" || line == "\n";
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim response (100 Continue) or a proxy's
      // CONNECT answer came before; only the last block counts.
      t->response.headers.clear();
      t->response.status = 0;
      size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        auto code = parseInt64(trimSpace(line.substr(space + 1, 4)));
        if (code) t->response.status = static_cast<long>(*code);
      }
      return length;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return length;
    // Lower-cased in place: one string per name rather than two.
    std::string name = trimSpace(line.substr(0, colon));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    t->response.headers.emplace_back(std::move(name), trimSpace(line.substr(colon + 1)));
    return length;
  } catch (...) {
    t->callbackFailure = "out of memory";
    return 0;
  }
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  size_t length = size * count;
  t->lastReceived = Clock::now();
  t->speed.received(length);
  if (!t->deliverHeaders()) return CURL_WRITEFUNC_ERROR;
  try {
    if (t->streaming) {
      if (!t->handler->onBody(data, length)) {
        t->receiverAborted = true;
        return CURL_WRITEFUNC_ERROR;
      }
    } else {
      t->response.body.append(data, length);
    }
  } catch (const std::exception& e) {
    t->callbackFailure = e.what();
    return CURL_WRITEFUNC_ERROR;
  } catch (...) {
    t->callbackFailure = "unknown exception";
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  // Between requests the handle holds no transfer.
  if (t == nullptr) return 0;
  return t->ctx->cancelled() ? 1 : 0;
}

// The cause of a failed transfer, for its error kind.
TransportFailure failureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::Refused;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::Timeout;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // A handshake that the network broke off; a refused certificate has codes of its own.
    case CURLE_SSL_CONNECT_ERROR:
      return TransportFailure::Reset;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return TransportFailure::Truncated;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::NameResolution;
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return TransportFailure::Tls;
    case CURLE_WEIRD_SERVER_REPLY:
#if LIBCURL_VERSION_NUM >= 0x080600
    // A header line past libcurl's own bound (CURL_MAX_HTTP_HEADER).
    case CURLE_TOO_LARGE:
#endif
      return TransportFailure::Protocol;
    default:
      return TransportFailure::Other;
  }
}

// "<category>: <libcurl's text>", for the reader; the kind comes from failureOf.
std::string describeFailure(CURLcode code, const char* errorBuffer) {
  std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  std::string_view category = describe(failureOf(code));
  // Two codes say more than their failure: a proxy is not the host, and a
  // handshake the network broke off, retried as a reset, is a TLS failure
  // to the reader.
  if (code == CURLE_COULDNT_RESOLVE_PROXY) category = "could not resolve proxy";
  if (code == CURLE_SSL_CONNECT_ERROR) category = "tls";
  // Without saying the category twice when libcurl's text already begins with it.
  if (startsWith(toLowerAscii(detail), category)) return detail;
  return std::string(category) + ": " + detail;
}

// The error for an answer whose headers passed the bound, when `code` and
// `transfer` tell of one; `requestSent` says the request went out whole.
std::optional<Error> oversizedHeaders(CURLcode code, const Transfer& transfer, bool requestSent) {
  if (transfer.headersTooLarge) {
    return transportError(TransportFailure::Protocol,
                          "protocol error: response headers larger than " +
                              std::to_string(kMaxResponseHeaderBytes) + " bytes");
  }
  // libcurl 7 holds one header line in a buffer of at most
  // CURL_MAX_HTTP_HEADER bytes and reports a longer line as running out of
  // memory, without any text; the line never reaches onHeaderLine.
  if (code == CURLE_OUT_OF_MEMORY && requestSent && !transfer.headerBlockEnded) {
    return transportError(TransportFailure::Protocol,
                          "protocol error: a response header line longer than " +
                              std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
  }
  return std::nullopt;
}

// The locks a CURLSH needs when several threads use handles that share it.
class ShareLocks {
 public:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) noexcept {
    static_cast<ShareLocks*>(user)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) noexcept {
    static_cast<ShareLocks*>(user)->mutexFor(data).unlock();
  }

 private:
  std::mutex& mutexFor(curl_lock_data data) {
    auto index = static_cast<size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

class CurlTransport final : public HttpTransport {
 public:
  explicit CurlTransport(const TransportOptions& options) : options_(options) {
    // Name look-ups and TLS sessions are shared between all slots, so a new
    // slot skips the DNS query and the full TLS handshake. Connections are not
    // shared: libcurl 7.x documents that as unsafe across threads.
    share_.reset(curl_share_init());
    if (share_) {
      curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &ShareLocks::lock);
      curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &ShareLocks::unlock);
      curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, &shareLocks_);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  ~CurlTransport() override {
    // Slots detach from the share when cleaned up; the share goes last.
    std::scoped_lock lock(mutex_);
    idle_.clear();
  }

  Result<HttpResponse> perform(const HttpRequest& request, const CancelContext& ctx,
                               const ResponseHandler* handler) override {
    if (ctx.cancelled()) return fail(ctx.error());
    auto slot = takeSlot();
    if (!slot) {
      return fail(
          transportError(TransportFailure::Other, "http transport: cannot create a curl handle"));
    }
    auto result = run(*slot, request, ctx, handler);
    giveBack(std::move(slot));
    return result;
  }

 private:
  std::unique_ptr<Slot> takeSlot() {
    {
      std::scoped_lock lock(mutex_);
      if (!idle_.empty()) {
        auto slot = std::move(idle_.back());
        idle_.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->easy.reset(curl_easy_init());
    slot->multi.reset(curl_multi_init());
    if (!slot->easy || !slot->multi) return nullptr;
    setFixedOptions(*slot);
    return slot;
  }

  // The options every request of a slot shares, set once when the slot is
  // made: each request then sets only what changes (curl_easy_reset and
  // setting them all again cost more than a small object's transfer does).
  void setFixedOptions(Slot& slot) const {
    CURL* easy = slot.easy.get();
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connectTimeout.count()));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large reads: each one becomes one write to the destination file, and on
    // many systems the number of calls, not the bytes, sets the cost.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    if (!options_.userAgent.empty()) {
      curl_easy_setopt(easy, CURLOPT_USERAGENT, options_.userAgent.c_str());
    }
    if (share_) curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, slot.errorBuffer.data());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBodyData);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &onProgress);
    // Whatever scheme a proxy asks for that libcurl can answer (Basic,
    // Digest, NTLM, Negotiate), with the credentials of its address.
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }

  void giveBack(std::unique_ptr<Slot> slot) {
    std::scoped_lock lock(mutex_);
    idle_.push_back(std::move(slot));
  }

  Result<HttpResponse> run(Slot& slot, const HttpRequest& request, const CancelContext& ctx,
                           const ResponseHandler* handler) {
    CURL* easy = slot.easy.get();
    CURLM* multi = slot.multi.get();

    Transfer transfer;
    transfer.speed = SpeedWatch(options_.lowSpeed, transfer.lastReceived);
    transfer.ctx = &ctx;
    transfer.handler = handler;
    slot.errorBuffer[0] = '\0';

    SlistPtr headers;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's way of sending a header with an empty value.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
      if (appended == nullptr) {
        return fail(transportError(TransportFailure::Other, "http transport: out of memory"));
      }
      // Appending returns the unchanged head once the list exists.
      if (!headers) headers.reset(appended);
    }

    // Only what differs between requests; the rest was set with the slot.
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // HTTPGET also clears what a HEAD (NOBODY) or another method set before.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" && !request.method.empty()) {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    // The proxy is decided here, from the variables the transport was made
    // with; "" keeps libcurl from reading the environment again on its own.
    const std::optional<ProxyChoice> proxy = proxyFor(request.url, proxyVariables_);
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy ? proxy->address.c_str() : "");
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxy ? proxy->user.c_str() : "");
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, proxy ? proxy->password.c_str() : "");
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    // The handle must not keep pointers to this call's header list and state
    // once it returns.
    struct Detach {
      CURL* easy;
      ~Detach() {
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, static_cast<void*>(nullptr));
      }
    } detach{easy};

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
      return fail(
          transportError(TransportFailure::Other, "http transport: cannot start the transfer"));
    }
    bool stalled = false;
    bool tooSlow = false;
    CURLcode code = driveTransfer(multi, ctx, transfer, options_.stallTimeout, stalled, tooSlow);
    curl_multi_remove_handle(multi, easy);
    if (stalled && !ctx.cancelled()) {
      return fail(transportError(TransportFailure::Timeout,
                                 "timeout: no data received for " +
                                     std::to_string(options_.stallTimeout.count()) + " ms"));
    }
    if (tooSlow && !ctx.cancelled()) {
      return fail(transportError(TransportFailure::Timeout, transfer.speed.describe()));
    }

    if (code == CURLE_OK && !transfer.deliverHeaders()) code = CURLE_WRITE_ERROR;
    if (proxy) {
      // The proxy's 407, to a CONNECT (https) or to a request it forwards
      // (http), that the credentials known could not answer.
      long connectCode = 0;
      curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
      if (connectCode == 407 || (code == CURLE_OK && transfer.response.status == 407)) {
        if (ctx.cancelled()) return fail(ctx.error());
        return fail(proxyRefusal(*proxy, transfer.response));
      }
    }
    if (code != CURLE_OK) {
      if (ctx.cancelled()) return fail(ctx.error());
      long requestBytes = 0;
      curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &requestBytes);
      if (auto oversized = oversizedHeaders(code, transfer, requestBytes > 0)) {
        return fail(*oversized);
      }
      if (transfer.callbackFailure) {
        return fail(transportError(TransportFailure::ReceiverAborted,
                                   "aborted by receiver: " + *transfer.callbackFailure));
      }
      if (transfer.receiverAborted) {
        return fail(transportError(TransportFailure::ReceiverAborted, "aborted by receiver"));
      }
      return fail(transportError(failureOf(code), describeFailure(code, slot.errorBuffer.data())));
    }
    if (transfer.response.status == 0) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      transfer.response.status = status;
    }
    return std::move(transfer.response);
  }

  // Runs the transfer on `multi` until it ends, `ctx` is cancelled, the
  // peer stays silent for `stallTimeout` (then `stalled` is set) or the
  // transfer falls below its low-speed floor (then `tooSlow` is set); returns
  // libcurl's result (CURLE_ABORTED_BY_CALLBACK after a cancellation, stall
  // or crawl). libcurl's own low-speed limit averages over several seconds,
  // so a stall right after a burst would be noticed late; this check is
  // exact. The floor is our own too, so that WinHTTP keeps the same one.
  static CURLcode driveTransfer(CURLM* multi, const CancelContext& ctx, Transfer& transfer,
                                std::chrono::milliseconds stallTimeout, bool& stalled,
                                bool& tooSlow) {
    // Cut a wait on a silent peer short as soon as the context is cancelled.
    std::stop_callback wake(ctx.token(), [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) return CURLE_OUT_OF_MEMORY;
      if (running == 0) break;
      if (ctx.cancelled()) return CURLE_ABORTED_BY_CALLBACK;
      const Clock::time_point now = Clock::now();
      if (now - transfer.lastReceived > stallTimeout) {
        stalled = true;
        return CURLE_ABORTED_BY_CALLBACK;
      }
      if (transfer.speed.belowFloor(now)) {
        tooSlow = true;
        return CURLE_ABORTED_BY_CALLBACK;
      }
      mc = curl_multi_poll(multi, nullptr, 0, kPollIntervalMs, nullptr);
      if (mc != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    }
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &pending)) {
      if (msg->msg == CURLMSG_DONE) return msg->data.result;
    }
    return CURLE_OK;
  }

  static Error proxyRefusal(const ProxyChoice& proxy, const HttpResponse& answer) {
    std::vector<std::string> offered;
    for (const auto& [name, value] : answer.headers) {
      if (name == "proxy-authenticate") offered.push_back(value);
    }
    return proxyAuthenticationError(
        proxy.address, authSchemes(offered),
        proxy.hasCredentials() ? "the user name and password in its address" : "");
  }

  const TransportOptions options_;
  const ProxyVariables proxyVariables_ = processProxyVariables();
  ShareLocks shareLocks_;
  SharePtr share_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Slot>> idle_;  // guarded by mutex_
};

}  // namespace

std::unique_ptr<HttpTransport> makeHttpTransport(const TransportOptions& options) {
  httpGlobalInit();
  return std::make_unique<CurlTransport>(options);
}

void httpGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace varnok::platform
