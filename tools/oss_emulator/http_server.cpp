/*
 * Accepts connections on one thread and serves each on a thread of its own, which reads request
 * heads, drops small bodies and calls the handler until either side wants to close. The accept
 * loop adds a Conn to a list and later joins the finished ones; stop() joins the rest. The
 * `stopping` flag is shared by all threads and is checked between partial writes and during
 * pauses. Sockets are closed by their own threads under connMutex, so that stop() can shut them
 * down from outside without touching a closed one.
 */
#include "oss_emulator/http_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>


namespace oss_emulator {

namespace {

// Checked before each further read, so the buffer can pass this limit by one chunk at most.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// The service's read requests carry no body; a larger one is refused rather
// than buffered.
constexpr size_t kMaxBodyBytes = 1 << 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char from 0x80 may be.
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses the request head (everything before the blank line).
bool parseHead(std::string_view head, HttpRequest* req) {
  // Without any header there is no line end in `head`; substr then takes all of it and the loop
  // below does not run.
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The first and last blank delimit the target, so one with blanks inside is kept whole. A line
  // with a single blank has no version and is refused.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version = std::string(line.substr(sp2 + 1));
  // Two blanks in a row, as in "GET  HTTP/1.1", leave the target empty.
  if (req->target.empty() || req->version.rfind("HTTP/1.", 0) != 0) return false;
  req->headers.clear();
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view h = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    // One malformed header line fails the whole request. Only the first colon separates, so "Host:
    // a:80" has the value "a:80".
    if (colon == std::string_view::npos || colon == 0) return false;
    req->headers.emplace_back(std::string(h.substr(0, colon)), std::string(trimBlanks(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// The pointer refers into `headers` and is valid only while that vector stays unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

HttpConnection::HttpConnection(net::Socket socket, const std::atomic<bool>& stopping)
    : socket_(socket), stopping_(stopping) {}

bool HttpConnection::send(std::string_view data, bool more) {
  // sendSome may take only part of the data, so the rest is offered again, with a look at
  // `stopping_` before each try.
  while (!data.empty()) {
    if (stopping_.load()) return false;
    int64_t n = net::sendSome(socket_, data.data(), data.size(), more);
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConnection::sendFile(os::NativeFile file, int64_t offset, int64_t length, int64_t* sent) {
  while (length > 0) {
    if (stopping_.load()) return false;
    int64_t n = net::sendFileSome(socket_, file, offset, length);
    // Zero must end the loop too: without progress it would spin forever.
    if (n <= 0) return false;  // the peer is gone, or the file shrank under us
    offset += n;
    length -= n;
    *sent += n;
  }
  return true;
}

// Sleeps in naps of at most 20 ms so that a stop is noticed soon: 50 ms become about 20, 20 and
// 10. The steady clock keeps changes of the system time out of it.
bool HttpConnection::pause(std::chrono::nanoseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  while (!stopping_.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(deadline - now, std::chrono::milliseconds(20)));
  }
  return false;
}

struct HttpServer::Impl {
  HttpHandler handler;
  net::Socket listener = net::kNoSocket;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::jthread acceptThread;

  // The serving thread keeps a pointer to its Conn, so a Conn must never move. The list guarantees
  // that, even when a node is spliced into another list.
  struct Conn {
    net::Socket socket = net::kNoSocket;  // guarded by connMutex once the thread runs
    // Set as the last act of serve(), so joining a finished thread hardly waits.
    std::atomic<bool> done{false};
    std::jthread thread;
  };
  std::mutex connMutex;
  std::list<Conn> conns;  // guarded by connMutex

  void acceptLoop();
  void serve(Conn* conn);
  void reapFinished();
};

HttpServer::HttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
}

// The threads use impl_ and the handler, so they have to end before the members go.
HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return impl_->port; }

// Call only while the server is stopped. On failure the listener stays unset, and stop() then has
// nothing to do.
bool HttpServer::start(const std::string& host, int port, std::string* error) {
  net::Socket listener = net::listenOn(host, port, &impl_->port, error);
  if (listener == net::kNoSocket) return false;
  impl_->listener = listener;
  // Cleared before the thread starts, since after an earlier stop() the accept loop would
  // otherwise end at once.
  impl_->stopping = false;
  impl_->acceptThread = std::jthread([this] { impl_->acceptLoop(); });
  return true;
}

void HttpServer::stop() {
  if (impl_->listener == net::kNoSocket) return;
  impl_->stopping = true;
  // Wakes the accept loop's poll at once (Linux reports a shut-down listener
  // as readable) instead of after its 100 ms tick.
  net::shutdownBoth(impl_->listener);
  // Joined before the listener is closed, because the loop still polls it; afterwards no new
  // connection can join the list either.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  net::closeSocket(impl_->listener);
  impl_->listener = net::kNoSocket;
  std::list<Impl::Conn> conns;
  {
    std::scoped_lock lock(impl_->connMutex);
    // Wakes connection threads blocked in recv/send; they close their own socket.
    for (auto& c : impl_->conns) {
      // serve() closes and clears the socket under the same lock, so a number the system has
      // already given to another file is never shut down here.
      if (c.socket != net::kNoSocket) net::shutdownBoth(c.socket);
    }
    // The threads are joined outside the lock: each needs connMutex to close its socket, and
    // waiting for them while holding it would deadlock.
    conns.splice(conns.end(), impl_->conns);
  }
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void HttpServer::Impl::reapFinished() {
  std::list<Conn> finished;
  {
    std::scoped_lock lock(connMutex);
    for (auto it = conns.begin(); it != conns.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (it->done.load()) finished.splice(finished.end(), conns, it);
      it = next;
    }
  }
  for (auto& c : finished) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void HttpServer::Impl::acceptLoop() {
  while (!stopping.load()) {
    // The timeout also lets finished threads be joined while no new connection arrives.
    bool ready = net::waitReadable(listener, 100);
    reapFinished();
    if (!ready || stopping.load()) continue;
    net::Socket socket = net::acceptConnection(listener);
    if (socket == net::kNoSocket) continue;
    std::scoped_lock lock(connMutex);
    Conn& c = conns.emplace_back();
    c.socket = socket;
    // The socket is stored before the thread starts, which is why serve() may read it without the
    // lock.
    c.thread = std::jthread([this, conn = &c] { serve(conn); });
  }
}

void HttpServer::Impl::serve(Conn* conn) {
  net::ignoreBrokenPipesOnThisThread();
  const net::Socket socket = conn->socket;
  HttpConnection http(socket, stopping);
  std::string buffer;
  char chunk[16 * 1024];
  while (!stopping.load()) {
    size_t headEnd;
    // The buffer may already hold the next request from an earlier read, so it is searched before
    // more is received.
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHeaderBytes) goto out;
      int64_t n = net::recvSome(socket, chunk, sizeof(chunk));
      // Also the normal end of an idle keep-alive connection: the peer closed it, or stop() shut
      // it down.
      if (n <= 0) goto out;
      buffer.append(chunk, static_cast<size_t>(n));
      // A request line starts with a method in capitals. Anything else (a TLS
      // handshake from a client configured for https, say) is answered at
      // once, so the client fails fast instead of waiting for a timeout.
      if (!(buffer.front() >= 'A' && buffer.front() <= 'Z')) {
        http.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        goto out;
      }
    }
    {
      HttpRequest req;
      if (!parseHead(std::string_view(buffer).substr(0, headEnd), &req)) {
        http.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        goto out;
      }
      // Removes the head and its blank line; `req` owns copies of its text. Whatever follows is
      // the body or the next request.
      buffer.erase(0, headEnd + 4);
      // Requests to this service carry no body; one that does is read and dropped.
      if (const std::string* te = req.header("Transfer-Encoding"); te != nullptr) {
        http.send("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        goto out;
      }
      if (const std::string* cl = req.header("Content-Length"); cl != nullptr) {
        long long want = -1;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), want);
        // The whole value must be one number, so an empty value or "5, 5" is refused instead of
        // guessing where the next request starts.
        if (ec != std::errc() || end != cl->data() + cl->size() || want < 0) {
          http.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto out;
        }
        if (want > static_cast<long long>(kMaxBodyBytes)) {
          http.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto out;
        }
        // Part of the body may have come with the head. With want = 10 and 4 bytes buffered, at
        // least 6 more are read; anything beyond the 10 stays for the next request.
        while (static_cast<long long>(buffer.size()) < want) {
          int64_t n = net::recvSome(socket, chunk, sizeof(chunk));
          if (n <= 0) goto out;
          buffer.append(chunk, static_cast<size_t>(n));
        }
        buffer.erase(0, static_cast<size_t>(want));
      }
      const std::string* connection = req.header("Connection");
      // HTTP/1.0 closes unless asked to keep the connection, later versions keep it unless asked
      // to close.
      bool wantsClose = req.version == "HTTP/1.0"
                            ? !(connection && equalsIgnoreCase(*connection, "keep-alive"))
                            : (connection && equalsIgnoreCase(*connection, "close"));
      // Set before the handler runs, so the handler can see it through keepAlive(). The handler
      // may also ask for the close itself.
      if (wantsClose) http.closeAfterResponse();
      handler(req, http);
      if (!http.keepAlive()) goto out;
    }
  }
out:
  net::shutdownBoth(socket);
  {
    std::scoped_lock lock(connMutex);
    net::closeSocket(socket);
    conn->socket = net::kNoSocket;
  }
  // Must stay last: from here on the accept thread may join this thread and destroy *conn.
  conn->done = true;
}

}  // namespace oss_emulator
