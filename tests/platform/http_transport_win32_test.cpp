// WinHTTP transport against a small scripted server on loopback, and HTTPS
// against a server the test run provides (see scripts/test-windows.sh).
#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "platform/http_transport_winhttp_internal.h"

namespace varnok::platform {
namespace {

// One connection of the scripted server.
class Peer {
 public:
  Peer(SOCKET s, std::stop_token stop) : s_(s), stop_(std::move(stop)) {}
  // The request head, up to the empty line.
  std::string readHead() {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(s_, &c, 1, 0) == 1) head += c;
    return head;
  }
  // False once the client has gone away.
  bool send(const std::string& data) {
    return ::send(s_, data.data(), static_cast<int>(data.size()), 0) ==
           static_cast<int>(data.size());
  }
  // Stays silent until the server stops or the client goes away.
  void stall() {
    while (!stop_.stop_requested()) {
      fd_set set;
      FD_ZERO(&set);
      FD_SET(s_, &set);
      timeval wait{0, 50000};
      if (::select(0, &set, nullptr, nullptr, &wait) > 0) {
        char c;
        if (::recv(s_, &c, 1, 0) <= 0) return;
      }
    }
  }

 private:
  SOCKET s_;
  std::stop_token stop_;
};

// Accepts connections on 127.0.0.1 and answers each with `script`.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(Peer&, const std::string& head)> script)
      : script_(std::move(script)) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listen_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 8);
    int len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Each connection is served on a thread of its own, so a stalled one
    // does not hold up the next request.
    thread_ = std::jthread([this](std::stop_token stop) {
      for (;;) {
        SOCKET s = ::accept(listen_, nullptr, nullptr);
        if (s == INVALID_SOCKET || stop.stop_requested()) return;
        std::scoped_lock lock(mutex_);
        connections_.emplace_back([this, s, stop] {
          Peer peer(s, stop);
          std::string head = peer.readHead();
          {
            std::scoped_lock headLock(mutex_);
            heads_.push_back(head);
          }
          script_(peer, head);
          ::closesocket(s);
        });
      }
    });
  }
  ~ScriptedServer() {
    thread_.request_stop();
    ::closesocket(listen_);
    thread_.join();
    // Connection threads see the stop through the accept thread's token.
    std::vector<std::jthread> connections;
    {
      std::scoped_lock lock(mutex_);
      connections.swap(connections_);
    }
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> heads() {
    std::scoped_lock lock(mutex_);
    return heads_;
  }

 private:
  std::function<void(Peer&, const std::string&)> script_;
  SOCKET listen_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> heads_;          // guarded by mutex_
  std::vector<std::jthread> connections_;  // guarded by mutex_
  std::jthread thread_;
};

std::unique_ptr<HttpTransport> transport(std::chrono::milliseconds stall) {
  TransportOptions options;
  options.connectTimeout = std::chrono::milliseconds(5000);
  options.stallTimeout = stall;
  options.userAgent = "varnok-test";
  return makeHttpTransport(options);
}

HttpRequest get(const std::string& url, HttpHeaders headers = {}) {
  return HttpRequest{"GET", url, std::move(headers)};
}

TEST(WinHttpTransport, SendsTheRequestAsGivenAndReadsTheResponse) {
  ScriptedServer server([](Peer& peer, const std::string&) {
    peer.send(
        "HTTP/1.1 206 Partial Content\r\nConnection: close\r\nContent-Length: 5\r\nX-Oss-Hash-Crc64ecma:  42 \r\n"
        "Content-Range: bytes 0-4/10\r\n\r\nhello");
  });
  auto t = transport(std::chrono::milliseconds(30000));
  auto r = t->perform(get(server.url("/bucket/a%2Fb%20c?list-type=2&prefix=%E6%95%B0"),
                          {{"Range", "bytes=0-4"}, {"x-oss-date", "20240101T000000Z"}}),
                      CancelContext::never(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 206);
  EXPECT_EQ(r->body, "hello");
  ASSERT_NE(r->header("x-oss-hash-crc64ecma"), nullptr);
  EXPECT_EQ(*r->header("x-oss-hash-crc64ecma"), "42");
  auto heads = server.heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(heads[0].starts_with(
      "GET /bucket/a%2Fb%20c?list-type=2&prefix=%E6%95%B0 HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_NE(heads[0].find("Range: bytes=0-4\r\n"), std::string::npos);
  EXPECT_NE(heads[0].find("x-oss-date: 20240101T000000Z\r\n"), std::string::npos);
}

TEST(WinHttpTransport, StreamsBodiesAndBuffersErrorDocuments) {
  const std::string big(1 << 20, 'x');
  ScriptedServer server([&](Peer& peer, const std::string& head) {
    if (head.starts_with("GET /missing")) {
      peer.send("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 9\r\n\r\n<Error/>\n");
    } else {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" +
                big);
    }
  });
  auto t = transport(std::chrono::milliseconds(30000));
  std::string streamed;
  ResponseHandler handler{[](const HttpResponse& r) { return r.status == 200; },
                          [&](const char* data, size_t size) {
                            streamed.append(data, size);
                            return true;
                          }};
  auto ok = t->perform(get(server.url("/big")), CancelContext::never(), &handler);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(streamed, big);
  EXPECT_TRUE(ok->body.empty());
  streamed.clear();
  auto missing = t->perform(get(server.url("/missing")), CancelContext::never(), &handler);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "<Error/>\n");
  EXPECT_TRUE(streamed.empty());
}

// Bodies are read straight into large buffers: whole buffers and a partial
// last one, no body at all, and bodies whose end only the transfer shows
// (chunks, or the connection closing), each buffered and streamed.
TEST(WinHttpTransport, ReadsBodiesOfEveryShape) {
  const std::string big = std::string(3 << 20, 'b') + "7 more!";
  ScriptedServer server([&](Peer& peer, const std::string& head) {
    if (head.starts_with("GET /empty")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    } else if (head.starts_with("GET /sized")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
                std::to_string(big.size()) + "\r\n\r\n" + big);
    } else if (head.starts_with("GET /chunked")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t at = 0; at < big.size(); at += 700000) {
        const std::string piece = big.substr(at, 700000);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        peer.send(size + piece + "\r\n");
      }
      peer.send("0\r\n\r\n");
    } else if (head.starts_with("GET /until-close")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
    }
  });
  auto t = transport(std::chrono::milliseconds(30000));
  for (const char* path : {"/empty", "/sized", "/chunked", "/until-close"}) {
    const std::string want = std::string(path) == "/empty" ? "" : big;
    SCOPED_TRACE(path);
    auto buffered = t->perform(get(server.url(path)), CancelContext::never(), nullptr);
    ASSERT_TRUE(buffered) << buffered.error().message();
    EXPECT_TRUE(buffered->body == want) << buffered->body.size() << " bytes";
    std::string streamed;
    ResponseHandler handler{[](const HttpResponse&) { return true; },
                            [&](const char* data, size_t size) {
                              streamed.append(data, size);
                              return true;
                            }};
    auto ok = t->perform(get(server.url(path)), CancelContext::never(), &handler);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_TRUE(streamed == want) << streamed.size() << " bytes";
  }
}

// A slow line that never falls silent is no stall, although every read asks
// for more than arrives within the stall timeout at full size (wine's WinHTTP
// completes a read only once its buffer is full).
TEST(WinHttpTransport, ASlowButSteadyBodyIsNoStall) {
  constexpr size_t kPiece = 1024;
  constexpr size_t kPieces = 48;  // at 16 KiB/s: 3 s, more than the stall timeout
  ScriptedServer server([&](Peer& peer, const std::string&) {
    peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
              std::to_string(kPiece * kPieces) + "\r\n\r\n");
    for (size_t i = 0; i < kPieces; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(62));  // the line's pace
      if (!peer.send(std::string(kPiece, 's'))) return;
    }
  });
  auto r = transport(std::chrono::milliseconds(2500))
               ->perform(get(server.url("/slow")), CancelContext::never(), nullptr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), kPiece * kPieces);
}

TEST(WinHttpTransport, FailuresNameTheirCause) {
  ScriptedServer server([](Peer& peer, const std::string& head) {
    if (head.starts_with("GET /short")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nonly part");
    } else if (head.starts_with("GET /stall")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nsome");
      peer.stall();
    } else if (head.starts_with("GET /abort")) {
      peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 4\r\n\r\nbody");
    }
  });
  // A port that was just free: nothing listens there.
  std::string closedUrl;
  {
    ScriptedServer gone([](Peer&, const std::string&) {});
    closedUrl = gone.url("/x");
  }
  struct Case {
    const char* name;
    std::string url;
    bool receiverRefuses;
    const char* wantPrefix;  // nullptr: any text
    ErrorKind wantKind;
  };
  const Case cases[] = {
      {"truncated body", server.url("/short"), false, "unexpected EOF", ErrorKind::Transient},
      {"stalled body", server.url("/stall"), false, "timeout", ErrorKind::Transient},
      {"connection refused", closedUrl, false, "connection refused", ErrorKind::Transient},
      {"receiver stops", server.url("/abort"), true, "aborted by receiver", ErrorKind::Permanent},
      {"unsupported scheme", "ftp://127.0.0.1/x", false, "http transport", ErrorKind::Permanent},
      {"unknown host", "http://no-such-host.invalid/x", false, nullptr, ErrorKind::Permanent},
  };
  auto t = transport(std::chrono::milliseconds(500));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHandler refuse{[](const HttpResponse&) { return true; },
                           [](const char*, size_t) { return false; }};
    auto r = t->perform(get(c.url), CancelContext::never(), c.receiverRefuses ? &refuse : nullptr);
    ASSERT_FALSE(r);
    if (c.wantPrefix != nullptr) {
      EXPECT_TRUE(r.error().message().starts_with(c.wantPrefix)) << r.error().message();
    }
    EXPECT_EQ(r.error().kind(), c.wantKind) << r.error().message();
    EXPECT_EQ(r.error().message().find("error 1"), std::string::npos)
        << "a bare number instead of words: " << r.error().message();
  }
}

// Each code a user meets reads in words, the same on any system (wine has no
// texts for WinHTTP's codes at all), and keeps its number for a search or a
// report to support.
TEST(WinHttpTransport, ErrorsReadInWordsAndKeepTheirCode) {
  constexpr DWORD kInvalidCa = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA;
  constexpr DWORD kDateInvalid = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID;
  constexpr DWORD kWrongHost = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID;
  constexpr ErrorKind kTransient = ErrorKind::Transient;
  constexpr ErrorKind kPermanent = ErrorKind::Permanent;
  struct Case {
    DWORD code;
    DWORD secureFlags;
    ErrorKind wantKind;
    const char* want;
  };
  const Case cases[] = {
      {ERROR_WINHTTP_CANNOT_CONNECT, 0, kTransient,
       "connection refused: cannot connect to the server [12029]"},
      {WSAECONNREFUSED, 0, kTransient,
       "connection refused: the server refused the connection [10061]"},
      {ERROR_WINHTTP_NAME_NOT_RESOLVED, 0, kPermanent,
       "could not resolve host: server name not found [12007]"},
      {ERROR_WINHTTP_TIMEOUT, 0, kTransient, "timeout: the server did not answer in time [12002]"},
      {ERROR_WINHTTP_CONNECTION_ERROR, 0, kTransient,
       "connection reset: the connection to the server broke [12030]"},
      {WSAECONNRESET, 0, kTransient, "connection reset: the server closed the connection [10054]"},
      {ERROR_WINHTTP_INVALID_SERVER_RESPONSE, 0, kTransient,
       "unexpected EOF: the server's answer was cut short or malformed [12152]"},
      {ERROR_WINHTTP_SECURE_INVALID_CA, 0, kPermanent, "tls: certificate not trusted [12045]"},
      {ERROR_WINHTTP_SECURE_CERT_CN_INVALID, 0, kPermanent,
       "tls: certificate for another host name [12038]"},
      {ERROR_WINHTTP_SECURE_CERT_DATE_INVALID, 0, kPermanent,
       "tls: certificate expired or not yet valid [12037]"},
      // What wine reports for an untrusted certificate, too.
      {ERROR_WINHTTP_SECURE_CHANNEL_ERROR, 0, kPermanent, "tls: secure channel failed [12157]"},
      // Windows says why a certificate was refused only in the flags it
      // reports before the failure.
      {ERROR_WINHTTP_SECURE_FAILURE, kInvalidCa, kPermanent,
       "tls: certificate not trusted [12175]"},
      {ERROR_WINHTTP_SECURE_FAILURE, kWrongHost | kDateInvalid, kPermanent,
       "tls: certificate for another host name, certificate expired or not yet valid [12175]"},
      {ERROR_WINHTTP_SECURE_FAILURE, 0, kPermanent, "tls: certificate refused [12175]"},
      // Flags left over from a handshake do not change another failure.
      {ERROR_WINHTTP_CANNOT_CONNECT, kInvalidCa, kTransient,
       "connection refused: cannot connect to the server [12029]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Error err = winHttpError(c.code, c.secureFlags);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.kind(), c.wantKind);
  }
  // A code without words of ours: the system's text where it has one (wine
  // has none), never the number alone.
  Error other = winHttpError(ERROR_WINHTTP_INVALID_URL);
  EXPECT_TRUE(other.message().starts_with("http transport: ")) << other.message();
  EXPECT_TRUE(other.message().ends_with(" [12005]")) << other.message();
  EXPECT_EQ(other.message().find("error 12005"), std::string::npos) << other.message();
  EXPECT_EQ(other.kind(), ErrorKind::Permanent);
}

// The peer stays silent, and the stall timeout is far longer than the test
// run may take: only the cancellation can end the request (a read blocked out
// of its reach hangs the test), and it must come back as the cancellation
// error itself. The body has begun, so data waits in WinHTTP when the read
// that waits for the rest starts.
TEST(WinHttpTransport, CancellationEndsASilentRequest) {
  std::atomic<bool> answered{false};
  ScriptedServer server([&](Peer& peer, const std::string&) {
    peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 100\r\n\r\nsome");
    answered = true;
    peer.stall();
  });
  auto t = transport(std::chrono::hours(24));
  CancelContext ctx;
  std::jthread canceller([&] {
    while (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.cancel();
  });
  auto r = t->perform(get(server.url("/silent")), ctx, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancelled(r.error())) << r.error().message();
  // Cancelled before it starts: no request is made.
  auto again = t->perform(get(server.url("/again")), ctx, nullptr);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isCancelled(again.error()));
}

// While data keeps arriving no wait ever runs out, so the cancellation must
// be looked at between reads too; else the whole body would come in.
TEST(WinHttpTransport, CancellationEndsAStreamingRequest) {
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kChunks = 1024;  // 64 MiB
  ScriptedServer server([&](Peer& peer, const std::string&) {
    peer.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " +
              std::to_string(kChunk * kChunks) + "\r\n\r\n");
    const std::string chunk(kChunk, 'd');
    for (size_t i = 0; i < kChunks; ++i) {
      if (!peer.send(chunk)) return;
    }
  });
  auto t = transport(std::chrono::milliseconds(30000));
  CancelContext ctx;
  int calls = 0;
  ResponseHandler handler{[](const HttpResponse&) { return true; },
                          [&](const char*, size_t) {
                            ++calls;
                            ctx.cancel();
                            return true;
                          }};
  auto r = t->perform(get(server.url("/stream")), ctx, &handler);
  ASSERT_FALSE(r);
  EXPECT_TRUE(isCancelled(r.error())) << r.error().message();
  // No read starts after the cancellation.
  EXPECT_EQ(calls, 1);
}

// HTTPS against a server with a certificate for "localhost" signed by a test
// CA, provided by the test run (scripts/test-windows.sh): refused while the CA
// is unknown, accepted once the CA is trusted in the machine's root store.
struct HttpsServer {
  const char* url = std::getenv("VARNOK_TEST_HTTPS_URL");
  const char* certFile = std::getenv("VARNOK_TEST_HTTPS_CERT");
  bool present() const { return url != nullptr && certFile != nullptr; }
};

TEST(WinHttpTransport, RefusesAnUnknownCertificate) {
  HttpsServer server;
  if (!server.present()) GTEST_SKIP() << "no HTTPS server for this run";
  auto refused = transport(std::chrono::milliseconds(30000))
                     ->perform(get(server.url), CancelContext::never(), nullptr);
  ASSERT_FALSE(refused);
  // In words, not the bare code: Windows names the reason (an issuer it does
  // not trust), wine only a failed secure channel.
  const std::string text = refused.error().message();
  EXPECT_TRUE(text.starts_with("tls: ")) << text;
  EXPECT_TRUE(text.ends_with("]")) << text;
  EXPECT_EQ(text.find("error 1"), std::string::npos) << text;
  EXPECT_EQ(refused.error().kind(), ErrorKind::Permanent);
}

// TODO(win): under wine 8 WinHTTP still fails the chain with 12045 (invalid
// CA) after the test CA is added this way, also in a fresh process before any
// other request and also with the CurrentUser Root store; so the run asks for
// this case only on request (VARNOK_TEST_HTTPS_TRUST). It is meant for a real
// Windows.
TEST(WinHttpTransport, AcceptsACertificateTheMachineTrusts) {
  HttpsServer server;
  if (!server.present() || std::getenv("VARNOK_TEST_HTTPS_TRUST") == nullptr) {
    GTEST_SKIP() << "no trusted HTTPS server for this run";
  }
  std::ifstream in(server.certFile, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(der.empty());
  HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                  CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT added = nullptr;
  ASSERT_TRUE(CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added));
  auto trusted = transport(std::chrono::milliseconds(30000))
                     ->perform(get(server.url), CancelContext::never(), nullptr);
  CertDeleteCertificateFromStore(added);  // also frees `added`
  CertCloseStore(root, 0);
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(trusted->status, 200);
}

}  // namespace
}  // namespace varnok::platform
