/*
 * Accepts TCP connections and turns the bytes of each into HttpRequest values for one handler,
 * which writes its responses through an HttpConnection. start binds a listener and runs acceptLoop
 * on its own thread; that loop gives each connection a thread running serve, which reads, parses
 * and dispatches requests until one side ends the connection. The stopping flag is shared by all
 * these threads and checked between blocking steps. The connection list is shared under connMutex,
 * and finished threads are joined by the accept loop or by stop.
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

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oss_emulator {

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
// sendFile checks the stop flag between chunks, so this bounds how much one sendfile call
// transfers before the next check.
constexpr int64_t kSendFileChunk = 1 << 20;
// The service's read requests carry no body; a larger one is refused rather
// than buffered.
constexpr size_t kMaxBodyBytes = 1 << 20;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, which a plain char can hold, hence the
    // unsigned copies.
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
  // Without any header line lineEnd is npos: substr then takes the whole head as the request line,
  // and the header loop below does not run.
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  size_t sp1 = line.find(' ');
  size_t sp2 = line.rfind(' ');
  // The first and the last space delimit the target, so "GET /a HTTP/1.1" splits into "GET", "/a"
  // and "HTTP/1.1". No space at all, or just one, is a malformed line.
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req->method = std::string(line.substr(0, sp1));
  req->target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req->version = std::string(line.substr(sp2 + 1));
  if (req->target.empty() || req->version.rfind("HTTP/1.", 0) != 0) return false;
  req->headers.clear();
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    // The last header has no line break after it, because the caller cuts the head off before the
    // blank line; npos then means "to the end".
    std::string_view h = head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    if (h.empty()) continue;
    size_t colon = h.find(':');
    // A line without a colon, or with an empty name, fails the whole request. Colons after the
    // first belong to the value, as in "Host: localhost:80".
    if (colon == std::string_view::npos || colon == 0) return false;
    req->headers.emplace_back(std::string(h.substr(0, colon)), std::string(trimBlanks(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

// The pointer refers into headers, so it is valid only as long as the request lives and its header
// list is unchanged.
const std::string* HttpRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalsIgnoreCase(n, name)) return &v;
  }
  return nullptr;
}

HttpConnection::HttpConnection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

bool HttpConnection::send(std::string_view data, bool more) {
  while (!data.empty()) {
    if (stopping_.load()) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error return. The kernel may take only
    // part of the data, so the loop goes on with the rest.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool HttpConnection::sendFile(int fd, int64_t offset, int64_t length, int64_t* sent) {
  // sendfile advances off itself and leaves the file position of fd alone, so each round continues
  // where the last one ended.
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    if (stopping_.load()) return false;
    ssize_t n = ::sendfile(fd_, fd, &off, static_cast<size_t>(std::min(length, kSendFileChunk)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;  // the file shrank under us
    length -= n;
    *sent += n;
  }
  return true;
}

// Sleeps in slices of at most 20 ms, so that a long pause notices a stop soon. The steady clock
// keeps changes of the system time from altering the length.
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
  int listenFd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::jthread acceptThread;

  // Each connection thread holds a pointer to its Conn. A std::list keeps that address valid while
  // other entries come and go, and also when splice moves the entry to another list.
  struct Conn {
    int fd = -1;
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

HttpServer::~HttpServer() { stop(); }

int HttpServer::port() const { return impl_->port; }

bool HttpServer::start(const std::string& host, int port, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (error) *error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  std::string lastError = "no address";
  // Takes the first resolved address that can be bound and listened on. A failed socket is closed
  // and fd reset to -1, so after the loop a negative fd means that none worked.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) break;
    lastError = std::strerror(errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    if (error) *error = "cannot listen on " + host + ":" + service + ": " + lastError;
    return false;
  }
  // With port 0 the system picks the port, so the real one is read back from the socket. The port
  // sits in a different struct for IPv6 than for IPv4.
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  impl_->listenFd = fd;
  // Cleared before the accept thread starts, because the loop would otherwise end at once when the
  // server is started again after a stop.
  impl_->stopping = false;
  impl_->acceptThread = std::jthread([this] { impl_->acceptLoop(); });
  return true;
}

void HttpServer::stop() {
  // A negative listenFd means not started or already stopped, so a second call, such as the
  // destructor's after an explicit stop, does nothing.
  if (impl_->listenFd < 0) return;
  impl_->stopping = true;
  // Wakes the accept loop's poll at once (Linux reports a shut-down listener
  // as readable) instead of after its 100 ms tick.
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // The accept thread must be gone before its descriptor is closed and before the connections are
  // collected; it could otherwise add one that nobody shuts down.
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  ::close(impl_->listenFd);
  impl_->listenFd = -1;
  std::list<Impl::Conn> conns;
  {
    std::scoped_lock lock(impl_->connMutex);
    // Wakes connection threads blocked in recv/send; they close their own fd.
    for (auto& c : impl_->conns) ::shutdown(c.fd, SHUT_RDWR);
    conns.splice(conns.end(), impl_->conns);
  }
  // Joined without holding connMutex: each connection thread takes that lock to close its
  // descriptor, so joining under it would deadlock.
  for (auto& c : conns) {
    if (c.thread.joinable()) c.thread.join();
  }
}

void HttpServer::Impl::reapFinished() {
  // Finished entries are moved out under the lock and joined after it is released. The done flag
  // is set as the last step of serve, so these joins are short.
  std::list<Conn> finished;
  {
    std::scoped_lock lock(connMutex);
    for (auto it = conns.begin(); it != conns.end();) {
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
    pollfd pfd{listenFd, POLLIN, 0};
    // The timeout makes the loop look at the stop flag and join finished threads about every 100
    // ms, even when nobody connects.
    int n = ::poll(&pfd, 1, 100);
    reapFinished();
    if (n <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Held until the thread is stored in its entry. serve needs the same lock before it can set
    // done, so an entry never counts as finished while its thread member is still unset.
    std::scoped_lock lock(connMutex);
    Conn& c = conns.emplace_back();
    c.fd = fd;
    c.thread = std::jthread([this, conn = &c] { serve(conn); });
  }
}

void HttpServer::Impl::serve(Conn* conn) {
  // sendfile has no MSG_NOSIGNAL: a peer that hangs up mid-body would raise
  // SIGPIPE and end the whole process (the test binary, in-process). Blocked
  // here, the signal stays pending on this thread and dies with it; the call
  // fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  HttpConnection http(conn->fd, stopping);
  // Outlives a single request: bytes received beyond the current one stay here and begin the next,
  // so pipelined requests are answered in order.
  std::string buffer;
  char chunk[16 * 1024];
  while (!stopping.load()) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Checked before each read, so a head without an end is cut off after at most one chunk
      // beyond the limit.
      if (buffer.size() > kMaxHeaderBytes) goto out;
      ssize_t n = ::recv(conn->fd, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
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
      // Drops the head and the four bytes of the blank line, leaving whatever followed at the
      // front of the buffer.
      buffer.erase(0, headEnd + 4);
      // Requests to this service carry no body; one that does is read and dropped.
      if (const std::string* te = req.header("Transfer-Encoding"); te != nullptr) {
        http.send("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        goto out;
      }
      if (const std::string* cl = req.header("Content-Length"); cl != nullptr) {
        long long want = -1;
        auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), want);
        // The whole value has to be a non-negative number: "12x" and "-1" are answered with 400,
        // because without a known body length the start of the next request cannot be found.
        if (ec != std::errc() || end != cl->data() + cl->size() || want < 0) {
          http.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto out;
        }
        if (want > static_cast<long long>(kMaxBodyBytes)) {
          http.send("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
          goto out;
        }
        // Part of the body may have arrived together with the head, so only the missing bytes are
        // read. Exactly want bytes are removed afterwards; a following request stays.
        while (static_cast<long long>(buffer.size()) < want) {
          ssize_t n = ::recv(conn->fd, chunk, sizeof(chunk), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) goto out;
          buffer.append(chunk, static_cast<size_t>(n));
        }
        buffer.erase(0, static_cast<size_t>(want));
      }
      const std::string* connection = req.header("Connection");
      // HTTP/1.0 closes unless the client asks for keep-alive, while later 1.x versions stay open
      // unless it asks for close.
      bool wantsClose = req.version == "HTTP/1.0"
                            ? !(connection && equalsIgnoreCase(*connection, "keep-alive"))
                            : (connection && equalsIgnoreCase(*connection, "close"));
      // Set before the handler runs, so that the handler can see through keepAlive() that the
      // connection will close. Nothing sets it back to true.
      if (wantsClose) http.closeAfterResponse();
      handler(req, http);
      if (!http.keepAlive()) goto out;
    }
  }
out:
  ::shutdown(conn->fd, SHUT_RDWR);
  {
    // The lock pairs with stop, which shuts down each listed descriptor. Closing and resetting to
    // -1 in one step keeps stop from hitting a number the system has already reused.
    std::scoped_lock lock(connMutex);
    ::close(conn->fd);
    conn->fd = -1;
  }
  conn->done = true;
}

}  // namespace oss_emulator
