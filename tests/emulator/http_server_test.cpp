// The emulator's HTTP server on raw sockets: framing, keep-alive and what it
// does with requests it cannot serve.
#include "oss_emulator/http_server.h"

#include <gtest/gtest.h>

#include <string>

#include "oss_emulator/socket_shim.h"

#include "test_support.h"

namespace oss_emulator {
namespace {

// Owns one socket for its lifetime and sends bytes exactly as given, so a test can send requests
// that a real HTTP client would refuse to build.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(net::connectLoopback(port)) {}
  ~RawClient() {
    if (fd_ != net::kNoSocket) net::closeSocket(fd_);
  }
  bool connected() const { return fd_ != net::kNoSocket; }

  void write(const std::string& data) {
    // The text must go out in a single send. ASSERT_EQ leaves only this helper, so after a failure
    // the calling test goes on and fails at its later checks.
    ASSERT_EQ(net::sendSome(fd_, data.data(), data.size(), false), static_cast<int64_t>(data.size()));
  }

  // Everything the server sends until it closes or stays silent for 10 seconds.
  std::string readUntilClosed() {
    std::string out;
    char buf[4096];
    while (true) {
      // The marker lets callers tell a server that fell silent from one that closed. The 10
      // seconds apply to each wait, not to the whole read.
      if (!net::waitReadable(fd_, 10000)) return out + "<silent>";
      int64_t n = net::recvSome(fd_, buf, sizeof(buf));
      // An orderly close (0) and a receive error (below 0) both end the read, so a reset
      // connection counts as closed here.
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads until `count` responses of the echo handler below have arrived.
  std::string readResponses(int count) {
    std::string out;
    char buf[4096];
    while (static_cast<int>(varnok::test::countOf(out, "HTTP/1.1 200")) < count || !out.ends_with("\n")) {
      if (!net::waitReadable(fd_, 10000)) return out + "<silent>";
      int64_t n = net::recvSome(fd_, buf, sizeof(buf));
      if (n <= 0) return out + "<closed>";
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }


 private:
  net::Socket fd_;
};

class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>([](const HttpRequest& req, HttpConnection& conn) {
      // The length has to match the body exactly, or the answers on a kept connection run into
      // each other: "GET /a\n" gives Content-Length 7.
      std::string body = req.method + " " + req.target + "\n";
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    // Port 0 lets the system choose a free port. Tests read it from port() after this start has
    // succeeded.
    std::string error;
    ASSERT_TRUE(server_->start("127.0.0.1", 0, &error)) << error;
  }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(HttpServerTest, ServesPipelinedRequestsOnOneConnection) {
  RawClient c(server_->port());
  ASSERT_TRUE(c.connected());
  // The three requests arrive in one write. The second one's 3-byte body "abc" touches the next
  // request line, so a server that left it unread would see the method "abcGET".
  c.write("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b?q=1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcGET /c HTTP/1.1\r\n\r\n");
  std::string out = c.readResponses(3);
  EXPECT_NE(out.find("GET /a\n"), std::string::npos) << out;
  EXPECT_NE(out.find("HEAD /b?q=1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /c\n"), std::string::npos) << out << " (a request body must be skipped)";
}

TEST_F(HttpServerTest, ClosesWhatItCannotServe) {
  struct Case {
    const char* name;
    // A std::string with an explicit length, because the handshake bytes contain zeros: a plain
    // literal would end after 4 of the 11 bytes.
    std::string request;
    const char* status;  // first line of the answer, "" for none
  };
  const Case cases[] = {
      {"TLS handshake", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "HTTP/1.1 400"},
      {"garbage request line", "NONSENSE\r\n\r\n", "HTTP/1.1 400"},
      {"chunked body", "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 501"},
      {"bad content length", "GET / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
      {"huge body", "GET / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "HTTP/1.1 413"},
      {"HTTP/1.0 without keep-alive", "GET /old HTTP/1.0\r\n\r\n", "HTTP/1.1 200"},
      {"Connection: close", "GET /bye HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case ends with its connection closed, so the next one needs a new client.
    RawClient c(server_->port());
    ASSERT_TRUE(c.connected());
    c.write(tc.request);
    std::string out = c.readUntilClosed();
    EXPECT_TRUE(out.starts_with(tc.status)) << out;
    EXPECT_FALSE(out.ends_with("<silent>")) << "the server must close the connection";
  }
}

TEST_F(HttpServerTest, StopEndsIdleAndBusyConnections) {
  RawClient idle(server_->port());
  RawClient half(server_->port());
  ASSERT_TRUE(idle.connected());
  ASSERT_TRUE(half.connected());
  half.write("GET /never-finished HTTP/1.1\r\n");
  server_->stop();
  // Neither client sent a complete request, so the stop must close both without an answer. A
  // connection left open would give "<silent>" and fail the comparison.
  EXPECT_EQ(idle.readUntilClosed(), "");
  EXPECT_EQ(half.readUntilClosed(), "");
}

}  // namespace
}  // namespace oss_emulator
