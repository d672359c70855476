// A small HTTP/1.1 server for the emulator: one thread per connection,
// keep-alive, and byte-exact control over what goes on the wire (so faults such
// as "drop the connection after N body bytes" are precise).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oss_emulator/socket_shim.h"

namespace oss_emulator {

struct HttpRequest {
  std::string method;
  std::string target;   // request target exactly as received (still percent-encoded)
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // names as received, values trimmed

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
};

// One accepted connection, handed to the request handler. The handler writes
// the whole response (status line, headers, body) through it.
class HttpConnection {
 public:
  HttpConnection(net::Socket socket, const std::atomic<bool>& stopping);
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  // Writes all bytes; false once the peer is gone or the server stops.
  // `more` tells the kernel that more data follows at once (a body after its
  // headers), so both leave in as few segments as possible.
  bool send(std::string_view data, bool more = false);
  // Writes `length` bytes of the open file from `offset` (sendfile where the
  // system has it). Adds the bytes it hands to the socket to *sent, also when
  // it fails.
  bool sendFile(os::NativeFile file, int64_t offset, int64_t length, int64_t* sent);
  // Sleeps up to `duration`; false when the server stops meanwhile.
  bool pause(std::chrono::nanoseconds duration);
  // Closes the connection at once after the handler returns (no keep-alive).
  void closeAfterResponse() { keepAlive_ = false; }
  bool keepAlive() const { return keepAlive_; }

 private:
  net::Socket socket_;
  const std::atomic<bool>& stopping_;
  bool keepAlive_ = true;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpConnection&)>;

// Thread safety: start/stop from one thread; the handler runs on connection
// threads, several at once.
class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `host` (an IPv4 or IPv6 literal, or "localhost") and `port` (0: any).
  // Returns false with a reason in `error` when it cannot.
  bool start(const std::string& host, int port, std::string* error);
  // Closes the listener and every connection, and joins all threads.
  void stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oss_emulator
