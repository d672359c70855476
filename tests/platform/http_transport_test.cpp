#include "platform/http_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "oss_emulator/socket_shim.h"
#include "test_support.h"

namespace varnok::platform {
namespace {

namespace net = oss_emulator::net;

using std::chrono::milliseconds;

using varnok::test::pattern;

// A minimal HTTP/1.1 server on loopback with byte-exact control over the
// wire, so that stalls, early closes and keep-alive are what the test says.
class LoopbackServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The client's source port in host byte order. Two requests with the same value came over the
    // same connection, which is how connection reuse is observed.
    int remotePort = 0;

    std::string header(std::string_view name) const {
      for (const auto& [n, v] : headers) {
        if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
      }
      return "";
    }
    bool hasHeader(std::string_view name) const {
      for (const auto& h : headers) {
        if (std::ranges::equal(h.first, name, [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            })) {
          return true;
        }
      }
      return false;
    }
  };
  // Writes to the client; false once it is gone.
  class Connection {
   public:
    explicit Connection(net::Socket fd) : fd_(fd) {}
    bool send(std::string_view data) {
      while (!data.empty()) {
        int64_t n = net::sendSome(fd_, data.data(), data.size(), false);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // A complete response with a Content-Length.
    bool respond(int status, std::string_view body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
      for (const auto& [n, v] : headers) head += n + ": " + v + "\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      // One write: a separate small body segment would wait for a delayed ACK.
      head += body;
      return send(head);
    }
    void closeAfterResponse() { keepAlive_ = false; }
    bool keepAlive() const { return keepAlive_; }

   private:
    net::Socket fd_;
    bool keepAlive_ = true;
  };
  using Handler = std::function<void(const Request&, Connection&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {}
  ~LoopbackServer() { stop(); }

  // Returns the port, or 0 when it cannot listen.
  int start() {
    int port = 0;
    std::string error;
    listener_ = net::listenOn("127.0.0.1", 0, &port, &error);
    if (listener_ == net::kNoSocket) return 0;
    acceptor_ = std::jthread([this] { acceptLoop(); });
    return port;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    {
      std::scoped_lock lock(mu_);
      for (net::Socket fd : open_) net::shutdownBoth(fd);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::jthread> threads;
    {
      std::scoped_lock lock(mu_);
      threads.swap(threads_);
    }
    threads.clear();  // joins
    if (listener_ != net::kNoSocket) net::closeSocket(listener_);
  }

  bool stopping() const { return stopping_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      if (!net::waitReadable(listener_, 50)) continue;
      int port = 0;
      net::Socket fd = net::acceptConnection(listener_, &port);
      if (fd == net::kNoSocket) continue;
      std::scoped_lock lock(mu_);
      if (stopping_) {
        net::closeSocket(fd);
        break;
      }
      open_.push_back(fd);
      threads_.emplace_back([this, fd, port] { serve(fd, port); });
    }
  }

  void serve(net::Socket fd, int remotePort) {
    std::string buffer;
    Connection conn(fd);
    while (!stopping_ && conn.keepAlive()) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        char chunk[4096];
        int64_t n = net::recvSome(fd, chunk, sizeof chunk);
        if (n <= 0) return finish(fd);
        buffer.append(chunk, static_cast<size_t>(n));
      }
      Request req;
      req.remotePort = remotePort;
      std::string_view head(buffer.data(), end);
      size_t lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      size_t sp1 = line.find(' ');
      size_t sp2 = line.rfind(' ');
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      while (lineEnd != std::string_view::npos) {
        size_t from = lineEnd + 2;
        lineEnd = head.find("\r\n", from);
        std::string_view h = head.substr(from, lineEnd == head.npos ? head.npos : lineEnd - from);
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view value = h.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
      }
      buffer.erase(0, end + 4);
      handler_(req, conn);
    }
    finish(fd);
  }

  void finish(net::Socket fd) {
    std::scoped_lock lock(mu_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    net::closeSocket(fd);
  }

  Handler handler_;
  net::Socket listener_ = net::kNoSocket;
  std::atomic<bool> stopping_{false};
  std::jthread acceptor_;
  std::mutex mu_;
  std::vector<net::Socket> open_;              // guarded by mu_
  std::vector<std::jthread> threads_;  // guarded by mu_
};

// Routes that misbehave in the ways a real network does: stalls, early
// closes, error documents.
class HttpTransportTest : public ::testing::Test {
 protected:
  static constexpr size_t kBigSize = 1 << 20;
  static constexpr size_t kDeclaredSize = 100000;
  static constexpr size_t kSentBeforeTrouble = 1000;
  static constexpr size_t kSteadySize = 160 * 1024;

  // If this fails, the test body is skipped but TearDown still runs.
  void SetUp() override {
    port_ = server_.start();
    ASSERT_GT(port_, 0);
  }

  void TearDown() override {
    {
      std::scoped_lock lock(mu_);
      // Wakes handlers held in /stall and /silent at once, so they need not wait out their 50 ms
      // round.
      released_ = true;
      cv_.notify_all();
    }
    // Must happen here and not be left to the server's destructor: the mutex, the condition
    // variable and the flags are declared after `server_`, hence destroyed before it, while
    // connection threads may still use them.
    server_.stop();
  }

  void route(const LoopbackServer::Request& req, LoopbackServer::Connection& conn) {
    const std::string& t = req.target;
    const bool head = req.method == "HEAD";
    if (t == "/hello") {
      conn.respond(200, "hello world", {{"X-Padded", "  some value \t"}});
    } else if (t == "/big") {
      std::string body = pattern(kBigSize);
      if (head) {
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\n\r\n");
      } else {
        conn.respond(200, body);
      }
    } else if (t == "/missing") {
      conn.respond(404, "<Error><Code>NoSuchKey</Code></Error>",
                   {{"Content-Type", "application/xml"}});
    } else if (t.starts_with("/echo/")) {
      std::string out = "method=" + req.method + "\ntarget=" + t + "\n";
      out += "agent=" + req.header("User-Agent") + "\n";
      out += "first=" + req.header("X-First") + "\n";
      out += "second=" + std::string(req.hasHeader("X-Second") ? "present" : "absent") + "\n";
      out += "encoding=" + std::string(req.hasHeader("Accept-Encoding") ? "yes" : "no") + "\n";
      conn.respond(200, out);
    } else if (t == "/port") {
      {
        std::scoped_lock lock(mu_);
        remotePorts_.insert(req.remotePort);
      }
      conn.respond(200, "ok");
    } else if (t == "/stall") {
      // Part of the body, then silence until the test releases it.
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclaredSize) +
                "\r\n\r\n" + pattern(kSentBeforeTrouble));
      std::unique_lock lock(mu_);
      stalling_ = true;
      cv_.notify_all();
      while (!released_ && !server_.stopping()) cv_.wait_for(lock, milliseconds(50));
      conn.closeAfterResponse();
    } else if (t == "/drip" || t == "/steady") {
      // A body sent in small pieces at a fixed pace, never falling silent:
      // /drip at 200 bytes/s until released, /steady at 64 KiB/s to its end.
      const bool drip = t == "/drip";
      const size_t piece = drip ? 10 : 4096;
      const auto every = drip ? milliseconds(50) : milliseconds(62);
      const size_t size = drip ? kDeclaredSize : kSteadySize;
      const std::string body = pattern(size);
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n");
      {
        std::scoped_lock lock(mu_);
        stalling_ = true;
        cv_.notify_all();
      }
      for (size_t at = 0; at < size; at += piece) {
        {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, every, [this] { return released_ || server_.stopping(); })) break;
        }
        if (!conn.send(std::string_view(body).substr(at, piece))) break;
      }
      conn.closeAfterResponse();
    } else if (t == "/silent") {
      // Reads the request, then answers nothing until released.
      std::unique_lock lock(mu_);
      while (!released_ && !server_.stopping()) cv_.wait_for(lock, milliseconds(50));
      conn.closeAfterResponse();
    } else if (t == "/short") {
      // Declares more bytes than it sends, then closes.
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDeclaredSize) +
                "\r\n\r\n" + pattern(kSentBeforeTrouble));
      conn.closeAfterResponse();
    } else if (t == "/reset") {
      // Closes without any answer.
      conn.closeAfterResponse();
    } else if (t.starts_with("/headers/")) {
      // /headers/<count>x<bytes>[/after-interim]: that many padding headers
      // with values of that many bytes, after an interim answer that holds
      // as many when asked for.
      std::string spec = t.substr(9);
      const bool interim = spec.ends_with("/after-interim");
      if (interim) spec.resize(spec.size() - 14);
      const size_t x = spec.find('x');
      const int count = std::stoi(spec.substr(0, x));
      const std::string value(std::stoul(spec.substr(x + 1)), 'v');
      std::string padding;
      for (int n = 0; n < count; ++n) padding += "X-Pad-" + std::to_string(n) + ": " + value + "\r\n";
      std::string answer;
      if (interim) answer = "HTTP/1.1 100 Continue\r\n" + padding + "\r\n";
      answer += "HTTP/1.1 200 OK\r\n" + padding;
      conn.send(answer + "Content-Length: 2\r\n\r\nok");
      conn.closeAfterResponse();
    } else {
      conn.respond(404, "");
    }
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static HttpRequest get(std::string u) { return HttpRequest{"GET", std::move(u), {}}; }

  // The predicate covers a stall that began before the wait. Returns false after 30 seconds, so a
  // request that never reaches /stall cannot hang the test.
  bool waitUntilStalling() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stalling_; });
  }

  // A test that needs other limits must change this before it calls `makeHttpTransport`. Each test
  // has a fixture of its own, so the change does not reach other tests.
  TransportOptions options_{milliseconds(5000), milliseconds(1000), "varnok-test/1.0"};
  // The lambda uses members declared further down. That works because no thread exists until SetUp
  // calls `start`, when the fixture is fully constructed.
  LoopbackServer server_{[this](const auto& req, auto& conn) { route(req, conn); }};
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<int> remotePorts_;  // guarded by mu_
  bool stalling_ = false;      // guarded by mu_
  bool released_ = false;      // guarded by mu_
};

TEST_F(HttpTransportTest, BuffersStatusHeadersAndBody) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(get(url("/hello")), CancelContext::never(), nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello world");
  ASSERT_NE(res->header("x-padded"), nullptr);
  EXPECT_EQ(*res->header("x-padded"), "some value");
  ASSERT_NE(res->header("content-length"), nullptr);
  EXPECT_EQ(*res->header("content-length"), "11");
  EXPECT_EQ(res->header("X-Padded"), nullptr) << "names are stored lower-case";
}

TEST_F(HttpTransportTest, SendsRequestAsGiven) {
  auto transport = makeHttpTransport(options_);
  // The target holds a dot segment and an escaped slash on purpose: a client that tidies up URLs
  // would change either one.
  HttpRequest req = get(url("/echo/a/../b%2Fc?x=1"));
  req.headers = {{"X-First", "one"}, {"X-Second", ""}};
  auto res = transport->perform(req, CancelContext::never(), nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // The path reaches the server byte for byte: signatures are computed over it.
  EXPECT_NE(res->body.find("target=/echo/a/../b%2Fc?x=1\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("agent=varnok-test/1.0\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("first=one\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("second=present\n"), std::string::npos) << res->body;
  // The transport must not offer compression by itself; the caller gave no such header.
  EXPECT_NE(res->body.find("encoding=no\n"), std::string::npos) << res->body;
}

TEST_F(HttpTransportTest, HeadHasNoBody) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(HttpRequest{"HEAD", url("/big"), {}}, CancelContext::never(),
                                nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  ASSERT_NE(res->header("content-length"), nullptr);
  // The header reports the full 1 MiB although no body arrives.
  EXPECT_EQ(*res->header("content-length"), std::to_string(kBigSize));
}

TEST_F(HttpTransportTest, StreamsBodyToHandler) {
  auto transport = makeHttpTransport(options_);
  int headerCalls = 0;
  long statusSeen = 0;
  std::string streamed;
  // The first callback sees status and headers and decides whether the body is streamed; the
  // second gets the body in pieces. Either one can stop the flow by returning false, and the tests
  // below cover both cases.
  ResponseHandler handler{
      [&](const HttpResponse& r) {
        ++headerCalls;
        statusSeen = r.status;
        EXPECT_NE(r.header("content-length"), nullptr);
        return true;
      },
      [&](const char* data, size_t size) {
        EXPECT_EQ(headerCalls, 1) << "headers come before the first body byte";
        streamed.append(data, size);
        return true;
      }};
  auto res = transport->perform(get(url("/big")), CancelContext::never(), &handler);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(headerCalls, 1);
  EXPECT_EQ(statusSeen, 200);
  EXPECT_TRUE(res->body.empty()) << "a streamed body is not buffered too";
  // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two texts of 1 MiB.
  EXPECT_TRUE(streamed == pattern(kBigSize)) << "streamed " << streamed.size() << " bytes";
}

TEST_F(HttpTransportTest, ErrorStatusIsAResponseWithBufferedDocument) {
  auto transport = makeHttpTransport(options_);
  bool bodyCalled = false;
  // For the 404 the first callback returns false. With an error status that does not abort: the
  // document is expected in `res->body`, and the body callback must stay unused. Its `bodyCalled =
  // true` both records a call and returns true.
  ResponseHandler handler{[](const HttpResponse& r) { return r.status < 300; },
                          [&](const char*, size_t) { return bodyCalled = true; }};
  auto res = transport->perform(get(url("/missing")), CancelContext::never(), &handler);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "<Error><Code>NoSuchKey</Code></Error>");
  EXPECT_FALSE(bodyCalled);
}

TEST_F(HttpTransportTest, ReceiverCanAbort) {
  auto transport = makeHttpTransport(options_);
  ResponseHandler handler{[](const HttpResponse&) { return true; },
                          [](const char*, size_t) { return false; }};
  auto res = transport->perform(get(url("/big")), CancelContext::never(), &handler);
  ASSERT_FALSE(res.has_value());
  // Unlike a refused error status, a false from the body callback ends the transfer and makes
  // `perform` return an error.
  EXPECT_EQ(res.error().message(), "aborted by receiver");
  // The transport stays usable after an aborted transfer.
  auto again = transport->perform(get(url("/hello")), CancelContext::never(), nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "hello world");
}

// An exception from a callback must not leave `perform`; it comes back as an error that keeps the
// exception's text.
TEST_F(HttpTransportTest, ThrowingReceiverFailsTheRequest) {
  auto transport = makeHttpTransport(options_);
  ResponseHandler handler{[](const HttpResponse&) -> bool { throw std::runtime_error("boom"); },
                          [](const char*, size_t) { return true; }};
  auto res = transport->perform(get(url("/hello")), CancelContext::never(), &handler);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("boom"), std::string::npos) << res.error().message();
  EXPECT_EQ(res.error().kind(), ErrorKind::Permanent);
}

// A loopback port that refuses connections for as long as this object lives:
// bound but not listening, so no other process can take it meanwhile (a port
// given up after a probe could be taken by a parallel test).
class RefusingPort {
 public:
  RefusingPort() : fd_(net::bindWithoutListening(&port_)) {}
  ~RefusingPort() {
    if (fd_ != net::kNoSocket) net::closeSocket(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int port_ = 0;
  net::Socket fd_;
};

TEST_F(HttpTransportTest, ConnectionRefusedNamesCauseButNoHeaders) {
  // Has to outlive the request, since its destructor gives the port up.
  RefusingPort closed;
  ASSERT_GT(closed.port(), 0);
  auto transport = makeHttpTransport(options_);
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(closed.port()) + "/x");
  // The value is a marker: error texts may end up in logs, so they must not repeat what the
  // request headers contain.
  req.headers = {{"Authorization", "OSS4-HMAC-SHA256 Signature=SECRETSIG"}};
  auto res = transport->perform(req, CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  EXPECT_TRUE(text.starts_with("connection refused")) << text;
  EXPECT_EQ(res.error().kind(), ErrorKind::Transient);
  EXPECT_EQ(text.find("SECRETSIG"), std::string::npos) << text;
}

// The kind of each failure comes from its cause, for every transport alike.
TEST(TransportFailure, KindFollowsTheCause) {
  struct Case {
    TransportFailure failure;
    ErrorKind want;
  };
  const Case cases[] = {
      {TransportFailure::Refused, ErrorKind::Transient},
      {TransportFailure::Reset, ErrorKind::Transient},
      {TransportFailure::Timeout, ErrorKind::Transient},
      {TransportFailure::Truncated, ErrorKind::Transient},
      {TransportFailure::NameResolution, ErrorKind::Permanent},
      {TransportFailure::Tls, ErrorKind::Permanent},
      {TransportFailure::ReceiverAborted, ErrorKind::Permanent},
      {TransportFailure::Protocol, ErrorKind::Permanent},
      {TransportFailure::Other, ErrorKind::Permanent},
  };
  for (const Case& c : cases) {
    // Prints the enum's number on failure, so the failing cause can be found in the table.
    SCOPED_TRACE(static_cast<int>(c.failure));
    EXPECT_EQ(errorKindOf(c.failure), c.want);
    // The text plays no part, whatever it says.
    EXPECT_EQ(transportError(c.failure, "connection reset timeout EOF").kind(), c.want);
  }
}

// Headers past kMaxResponseHeaderBytes are the peer breaking the protocol:
// permanent, in those words, whichever way they pile up.
TEST_F(HttpTransportTest, OversizedHeadersAreAProtocolError) {
  if (test::kWindows) {
    // Windows' WinHTTP refuses headers past its bound of the same size
    // (ERROR_WINHTTP_HEADER_SIZE_OVERFLOW); wine's drops over-long lines and
    // takes any number of headers, so under wine there is nothing to refuse.
    GTEST_SKIP() << "wine's WinHTTP does not bound response headers";
  }
  auto transport = makeHttpTransport(options_);
  struct Case {
    const char* name;
    std::string path;
    bool wantRefused;
  };
  const Case cases[] = {
      {"one header of 1 MiB", "/headers/1x1048576", true},
      {"100,000 small headers", "/headers/100000x1", true},
      {"headers of 8 KiB past the bound", "/headers/9x8192", true},
      {"an interim answer and the final one past the bound together",
       "/headers/5x8192/after-interim", true},
      {"headers of 8 KiB under the bound", "/headers/7x8192", false},
  };
  static_assert(kMaxResponseHeaderBytes == 64 * 1024, "the cases straddle this bound");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = transport->perform(get(url(c.path)), CancelContext::never(), nullptr);
    if (!c.wantRefused) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "ok");
      continue;
    }
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().message().starts_with("protocol error: ")) << res.error().message();
    EXPECT_EQ(res.error().kind(), ErrorKind::Permanent);
  }
}

TEST_F(HttpTransportTest, SilencePastTheStallTimeoutFails) {
  auto transport = makeHttpTransport(options_);
  // Silence in the middle of the body and silence before the status line must both count. The
  // /stall handler is still waiting on its own thread while /silent is being served.
  for (const char* path : {"/stall", "/silent"}) {
    SCOPED_TRACE(path);
    auto res = transport->perform(get(url(path)), CancelContext::never(), nullptr);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().message().starts_with("timeout")) << res.error().message();
    EXPECT_EQ(res.error().kind(), ErrorKind::Transient);
  }
}

// The floor averages over the last window, measured from marks an eighth of
// a window apart: times here are in eighths of a 800 ms window (100 ms), the
// floor 1000 bytes/s, so a window must bring 800 bytes.
TEST(SpeedWatch, FailsOnlyAWindowBelowTheFloor) {
  using Clock = SpeedWatch::Clock;
  struct Arrival {
    int at;  // in 100 ms steps from the start
    size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    int lookAt;  // the step at which it is asked
    bool want;
  };
  const Case cases[] = {
      {"nothing, but not yet a window long", {}, 7, false},
      {"nothing for a whole window", {}, 8, true},
      {"exactly the floor", {{1, 800}}, 8, false},
      {"one byte short of the floor", {{1, 799}}, 8, true},
      {"steady at the floor", {{1, 200}, {3, 200}, {5, 200}, {7, 200}, {9, 200}, {11, 200},
                                     {13, 200}, {15, 200}, {17, 200}, {19, 200}}, 20, false},
      {"a fast start, then a crawl for one window", {{1, 100000}, {9, 10}}, 9, true},
      {"a crawl, then a burst within the window", {{1, 10}, {2, 10}, {7, 900}}, 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    SpeedWatch watch(LowSpeedFloor{1000, milliseconds(800)}, start);
    size_t next = 0;
    bool below = false;
    // Asked at every step, as a transport asks at each wake-up.
    for (int step = 1; step <= c.lookAt; ++step) {
      while (next < c.arrivals.size() && c.arrivals[next].at == step) {
        watch.received(c.arrivals[next++].bytes);
      }
      below = watch.belowFloor(start + step * milliseconds(100));
      if (step < c.lookAt) {
        ASSERT_FALSE(below) << "at step " << step;
      }
    }
    EXPECT_EQ(below, c.want);
  }
  SpeedWatch off(LowSpeedFloor{0, milliseconds(800)}, Clock::time_point{});
  EXPECT_FALSE(off.belowFloor(Clock::time_point{} + std::chrono::hours(1))) << "a floor of 0 is off";
}

// A body that trickles in without ever falling silent ends at the floor, as
// a timeout another attempt may cure; a slow but steady one above it does not.
TEST_F(HttpTransportTest, ABodyBelowTheLowSpeedFloorFails) {
  options_.stallTimeout = milliseconds(5000);
  options_.lowSpeed = LowSpeedFloor{8192, milliseconds(1000)};
  auto transport = makeHttpTransport(options_);

  auto steady = transport->perform(get(url("/steady")), CancelContext::never(), nullptr);
  ASSERT_TRUE(steady.has_value()) << steady.error().message();
  EXPECT_EQ(steady->body, pattern(kSteadySize));

  auto drip = transport->perform(get(url("/drip")), CancelContext::never(), nullptr);
  ASSERT_FALSE(drip.has_value());
  EXPECT_EQ(drip.error().message(), "timeout: less than 8192 bytes/s for 1000 ms");
  EXPECT_EQ(drip.error().kind(), ErrorKind::Transient);
}

TEST_F(HttpTransportTest, EarlyCloseIsUnexpectedEof) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(get(url("/short")), CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  // Either wording is accepted for a body cut short; the kind below is fixed.
  EXPECT_TRUE(text.find("EOF") != std::string::npos ||
              text.find("connection") != std::string::npos)
      << text;
  EXPECT_EQ(res.error().kind(), ErrorKind::Transient);
}

TEST_F(HttpTransportTest, ClosedWithoutAnswerIsUnexpectedEof) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(get(url("/reset")), CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().message().starts_with("unexpected EOF")) << res.error().message();
  EXPECT_EQ(res.error().kind(), ErrorKind::Transient);
}

TEST_F(HttpTransportTest, CancellationReturnsTheCancellationError) {
  // Long enough that only the cancellation can end the request.
  options_.stallTimeout = milliseconds(60000);
  options_.lowSpeed.window = milliseconds(60000);
  auto transport = makeHttpTransport(options_);
  // A silent peer, and one that trickles (every wait then ends with bytes).
  for (const char* path : {"/stall", "/drip"}) {
    SCOPED_TRACE(path);
    {
      std::scoped_lock lock(mu_);
      stalling_ = false;
    }
    CancelContext ctx;
    std::jthread canceller([&] {
      if (waitUntilStalling()) ctx.cancel();
    });
    auto res = transport->perform(get(url(path)), ctx, nullptr);
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(isCancelled(res.error())) << res.error().message();
  }
}

TEST_F(HttpTransportTest, CancelledContextFailsBeforeSending) {
  auto transport = makeHttpTransport(options_);
  CancelContext ctx;
  ctx.cancel();
  // The /port route records each request it gets, so an empty set afterwards shows that none
  // reached it.
  auto res = transport->perform(get(url("/port")), ctx, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(isCancelled(res.error()));
  std::scoped_lock lock(mu_);
  EXPECT_TRUE(remotePorts_.empty());
}

TEST_F(HttpTransportTest, ServesSeveralThreadsAtOnce) {
  auto transport = makeHttpTransport(options_);
  const std::string want = pattern(kBigSize);
  std::atomic<int> good{0};
  {
    // The inner scope joins the threads before `good` is read. Four threads with five requests
    // each make the 20 expected below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          auto res = transport->perform(get(url("/big")), CancelContext::never(), nullptr);
          if (res && res->status == 200 && res->body == want) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), 20);
}

// One handle serves request after request: nothing one request set (its
// method, its headers, a HEAD's missing body) may carry over to the next.
TEST_F(HttpTransportTest, NothingCarriesOverToTheNextRequest) {
  auto transport = makeHttpTransport(options_);
  // The order of the steps is the test: each one follows a request that differs in method, headers
  // or body. For example, /echo/z must report "first=" empty although the PATCH before it sent
  // X-First.
  struct Step {
    const char* name;
    HttpRequest request;
    std::string want;  // the body, or text it must hold when wantPart
    bool wantPart;
  } steps[] = {
      {"head", HttpRequest{"HEAD", url("/big"), {}}, "", false},
      {"get after head", get(url("/big")), pattern(kBigSize), false},
      {"custom method", HttpRequest{"PATCH", url("/echo/x"), {{"X-First", "one"}}},
       "method=PATCH\ntarget=/echo/x\n", true},
      {"get after custom method", get(url("/echo/y")), "method=GET\n", true},
      {"headers of the last request", get(url("/echo/z")), "first=\nsecond=absent\n", true},
      {"head after get", HttpRequest{"HEAD", url("/big"), {}}, "", false},
      {"get after the second head", get(url("/hello")), "hello world", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto res = transport->perform(step.request, CancelContext::never(), nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    if (step.wantPart) {
      EXPECT_NE(res->body.find(step.want), std::string::npos) << res->body;
    } else {
      EXPECT_EQ(res->body, step.want);
    }
  }
}

TEST_F(HttpTransportTest, ReusesConnection) {
  auto transport = makeHttpTransport(options_);
  for (int i = 0; i < 20; ++i) {
    auto res = transport->perform(get(url("/port")), CancelContext::never(), nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().message();
  }
  // Connection threads write the set, so reading it takes the lock as well. Twenty requests over
  // one kept-alive connection leave a single source port in it.
  std::scoped_lock lock(mu_);
  EXPECT_EQ(remotePorts_.size(), 1u);
}

}  // namespace
}  // namespace varnok::platform
