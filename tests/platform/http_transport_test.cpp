#include "platform/http_transport.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace varnok::platform {
namespace {

using std::chrono::milliseconds;

std::string pattern(size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

// A loopback HTTP server with routes that misbehave in the ways a real
// network does: stalls, early closes, error documents.
class HttpTransportTest : public ::testing::Test {
 protected:
  static constexpr size_t kBigSize = 1 << 20;
  static constexpr size_t kDeclaredSize = 100000;
  static constexpr size_t kSentBeforeTrouble = 1000;

  void SetUp() override {
    httplib::Server& s = server_;
    s.set_keep_alive_max_count(1000);
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Padded", "  some value \t");
      res.set_content("hello world", "text/plain");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(kBigSize), "application/octet-stream");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("<Error><Code>NoSuchKey</Code></Error>", "application/xml");
    });
    s.Get("/echo/.*", [](const httplib::Request& req, httplib::Response& res) {
      std::string out = "target=" + req.target + "\n";
      out += "agent=" + req.get_header_value("User-Agent") + "\n";
      out += "first=" + req.get_header_value("X-First") + "\n";
      out += "second=" + req.get_header_value("X-Second") + "\n";
      out += "encoding=" + std::string(req.has_header("Accept-Encoding") ? "yes" : "no") + "\n";
      res.set_content(out, "text/plain");
    });
    s.Get("/port", [this](const httplib::Request& req, httplib::Response& res) {
      std::scoped_lock lock(mu_);
      remotePorts_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    });
    // Sends part of the body, then nothing until the test releases it.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          kDeclaredSize, "application/octet-stream",
          [this](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0) {
              std::string part = pattern(kSentBeforeTrouble);
              sink.write(part.data(), part.size());
              std::scoped_lock lock(mu_);
              stalling_ = true;
              cv_.notify_all();
              return true;
            }
            std::unique_lock lock(mu_);
            while (!released_ && sink.is_writable()) cv_.wait_for(lock, milliseconds(50));
            return false;
          });
    });
    // Declares more bytes than it sends, then closes the connection.
    s.Get("/short", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kDeclaredSize, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink& sink) {
                                 std::string part = pattern(kSentBeforeTrouble);
                                 sink.write(part.data(), part.size());
                                 return false;
                               });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // The socket already listens, so early requests queue until the loop runs.
  }

  void TearDown() override {
    {
      std::scoped_lock lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    server_.stop();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  static HttpRequest get(std::string u) { return HttpRequest{"GET", std::move(u), {}}; }

  bool waitUntilStalling() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [this] { return stalling_; });
  }

  TransportOptions options_{milliseconds(5000), milliseconds(1000), "varnok-test/1.0"};
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;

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
  HttpRequest req = get(url("/echo/a/../b%2Fc?x=1"));
  req.headers = {{"X-First", "one"}, {"X-Second", ""}};
  auto res = transport->perform(req, CancelContext::never(), nullptr);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  // The path reaches the server byte for byte: signatures are computed over it.
  EXPECT_NE(res->body.find("target=/echo/a/../b%2Fc?x=1\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("agent=varnok-test/1.0\n"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("first=one\n"), std::string::npos) << res->body;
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
  EXPECT_EQ(*res->header("content-length"), std::to_string(kBigSize));
}

TEST_F(HttpTransportTest, StreamsBodyToHandler) {
  auto transport = makeHttpTransport(options_);
  int headerCalls = 0;
  long statusSeen = 0;
  std::string streamed;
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
  EXPECT_TRUE(streamed == pattern(kBigSize)) << "streamed " << streamed.size() << " bytes";
}

TEST_F(HttpTransportTest, ErrorStatusIsAResponseWithBufferedDocument) {
  auto transport = makeHttpTransport(options_);
  bool bodyCalled = false;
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
  EXPECT_EQ(res.error().message(), "aborted by receiver");
  // The transport stays usable after an aborted transfer.
  auto again = transport->perform(get(url("/hello")), CancelContext::never(), nullptr);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "hello world");
}

TEST_F(HttpTransportTest, ThrowingReceiverFailsTheRequest) {
  auto transport = makeHttpTransport(options_);
  ResponseHandler handler{[](const HttpResponse&) -> bool { throw std::runtime_error("boom"); },
                          [](const char*, size_t) { return true; }};
  auto res = transport->perform(get(url("/hello")), CancelContext::never(), &handler);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("boom"), std::string::npos) << res.error().message();
}

TEST_F(HttpTransportTest, ConnectionRefusedNamesCauseButNoHeaders) {
  int closedPort;
  {
    httplib::Server probe;
    closedPort = probe.bind_to_any_port("127.0.0.1");
    probe.stop();
  }
  auto transport = makeHttpTransport(options_);
  HttpRequest req = get("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  req.headers = {{"Authorization", "OSS4-HMAC-SHA256 Signature=SECRETSIG"}};
  auto res = transport->perform(req, CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  EXPECT_TRUE(text.starts_with("connection refused")) << text;
  EXPECT_EQ(text.find("SECRETSIG"), std::string::npos) << text;
}

TEST_F(HttpTransportTest, StalledBodyTimesOut) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(get(url("/stall")), CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("timeout"), std::string::npos) << res.error().message();
}

TEST_F(HttpTransportTest, EarlyCloseIsUnexpectedEof) {
  auto transport = makeHttpTransport(options_);
  auto res = transport->perform(get(url("/short")), CancelContext::never(), nullptr);
  ASSERT_FALSE(res.has_value());
  const std::string& text = res.error().message();
  EXPECT_TRUE(text.find("EOF") != std::string::npos ||
              text.find("connection") != std::string::npos)
      << text;
}

TEST_F(HttpTransportTest, CancellationReturnsTheCancellationError) {
  // Long enough that only the cancellation can end the request.
  options_.stallTimeout = milliseconds(60000);
  auto transport = makeHttpTransport(options_);
  CancelContext ctx;
  std::jthread canceller([&] {
    if (waitUntilStalling()) ctx.cancel();
  });
  auto res = transport->perform(get(url("/stall")), ctx, nullptr);
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(isCancelled(res.error())) << res.error().message();
}

TEST_F(HttpTransportTest, CancelledContextFailsBeforeSending) {
  auto transport = makeHttpTransport(options_);
  CancelContext ctx;
  ctx.cancel();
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

TEST_F(HttpTransportTest, ReusesConnection) {
  auto transport = makeHttpTransport(options_);
  for (int i = 0; i < 20; ++i) {
    auto res = transport->perform(get(url("/port")), CancelContext::never(), nullptr);
    ASSERT_TRUE(res.has_value()) << res.error().message();
  }
  std::scoped_lock lock(mu_);
  EXPECT_EQ(remotePorts_.size(), 1u);
}

}  // namespace
}  // namespace varnok::platform
