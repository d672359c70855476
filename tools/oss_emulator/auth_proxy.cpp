#include "oss_emulator/auth_proxy.h"

#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "oss_emulator/emulator_internal.h"
#include "oss_emulator/socket_shim.h"

namespace oss_emulator {
namespace {

constexpr int kPollMs = 50;
constexpr size_t kMaxHeadBytes = 64 * 1024;

// Sends all of `data`; false once the peer is gone.
bool sendAll(net::Socket s, std::string_view data) {
  while (!data.empty()) {
    int64_t sent = net::sendSome(s, data.data(), data.size(), false);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

struct Head {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;

  const std::string* header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (equalsIgnoreCase(n, name)) return &v;
    }
    return nullptr;
  }
};

std::optional<Head> parseHead(std::string_view text) {
  Head head;
  size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  size_t a = line.find(' ');
  size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  head.method = std::string(line.substr(0, a));
  head.target = std::string(line.substr(a + 1, b - a - 1));
  head.version = std::string(line.substr(b + 1));
  while (lineEnd != std::string_view::npos && lineEnd + 2 < text.size()) {
    size_t start = lineEnd + 2;
    lineEnd = text.find("\r\n", start);
    std::string_view h = text.substr(start, lineEnd == std::string_view::npos ? lineEnd : lineEnd - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                              std::string(trim(h.substr(colon + 1))));
  }
  return head;
}

// The port of "host:port" when host is a loopback name.
std::optional<int> loopbackPort(std::string_view authority) {
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(authority.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (!net::isLoopbackHost(host)) return std::nullopt;
  auto port = parseDecimal(authority.substr(colon + 1));
  if (!port || *port <= 0 || *port > 65535) return std::nullopt;
  return static_cast<int>(*port);
}

}  // namespace

struct AuthProxy::Impl {
  Impl(AuthProxy& proxy, std::string name, std::string secret)
      : owner(proxy), user(std::move(name)), password(std::move(secret)) {}

  AuthProxy& owner;
  std::string expected;  // the Proxy-Authorization value that is let through
  std::string user;
  std::string password;
  net::Socket listener = net::kNoSocket;
  int listenPort = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<std::thread> workers;      // guarded by mutex
  std::vector<net::Socket> openSockets;  // guarded by mutex

  void track(net::Socket s) {
    std::scoped_lock lock(mutex);
    openSockets.push_back(s);
  }

  // Waits until `s` has bytes or the proxy stops; false on stop.
  bool waitFor(net::Socket s) {
    while (!stopping.load()) {
      if (net::waitReadable(s, kPollMs)) return true;
    }
    return false;
  }

  void acceptLoop() {
    while (!stopping.load()) {
      if (!net::waitReadable(listener, kPollMs)) continue;
      net::Socket client = net::acceptConnection(listener);
      if (client == net::kNoSocket) continue;
      std::scoped_lock lock(mutex);
      if (stopping.load()) {
        net::closeSocket(client);
        return;
      }
      openSockets.push_back(client);
      workers.emplace_back([this, client] { serve(client); });
    }
  }

  // Copies from `from` to `to` until either side ends, then ends both.
  void copy(net::Socket from, net::Socket to) {
    char buffer[16384];
    while (waitFor(from)) {
      int64_t got = net::recvSome(from, buffer, sizeof buffer);
      if (got <= 0 || !sendAll(to, std::string_view(buffer, static_cast<size_t>(got)))) break;
    }
    net::shutdownBoth(from);
    net::shutdownBoth(to);
  }

  // Both directions between the client and its origin, until one side ends.
  void relay(net::Socket client, net::Socket upstream) {
    std::thread back([this, client, upstream] { copy(upstream, client); });
    copy(client, upstream);
    back.join();
  }

  void serve(net::Socket client) {
    net::ignoreBrokenPipesOnThisThread();
    // However the exchange ends, the client sees the end of the connection.
    struct EndClient {
      net::Socket s;
      ~EndClient() { net::shutdownBoth(s); }
    } endClient{client};
    std::string buffer;
    char chunk[16384];
    for (;;) {
      size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes || !waitFor(client)) return;
        int64_t got = net::recvSome(client, chunk, sizeof chunk);
        if (got <= 0) return;
        buffer.append(chunk, static_cast<size_t>(got));
      }
      std::optional<Head> head = parseHead(std::string_view(buffer).substr(0, end + 2));
      buffer.erase(0, end + 4);
      if (!head) return;
      const std::string* auth = head->header("Proxy-Authorization");
      if (auth == nullptr || *auth != expected) {
        owner.refused_.fetch_add(1);
        // Whatever body the refused request has (Content-Length) is skipped.
        if (const std::string* length = head->header("Content-Length")) {
          auto n = parseDecimal(*length);
          size_t skip = n ? static_cast<size_t>(*n) : 0;
          while (buffer.size() < skip) {
            if (!waitFor(client)) return;
            int64_t got = net::recvSome(client, chunk, sizeof chunk);
            if (got <= 0) return;
            buffer.append(chunk, static_cast<size_t>(got));
          }
          buffer.erase(0, skip);
        }
        if (!sendAll(client,
                     "HTTP/1.1 407 Proxy Authentication Required\r\n"
                     "Proxy-Authenticate: Basic realm=\"varnok test proxy\"\r\n"
                     "Content-Length: 0\r\n\r\n")) {
          return;
        }
        continue;
      }
      if (head->method == "CONNECT") {
        std::optional<int> port = loopbackPort(head->target);
        net::Socket upstream = port ? net::connectLoopback(*port) : net::kNoSocket;
        if (upstream == net::kNoSocket) {
          sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
          return;
        }
        track(upstream);
        owner.tunnels_.fetch_add(1);
        if (!sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
            !sendAll(upstream, buffer)) {
          return;
        }
        relay(client, upstream);
        return;
      }
      // Absolute form: "http://host:port/path".
      constexpr std::string_view kScheme = "http://";
      std::string_view target = head->target;
      if (!target.starts_with(kScheme)) return;
      target.remove_prefix(kScheme.size());
      size_t slash = target.find('/');
      std::string_view authority = target.substr(0, slash);
      std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
      std::optional<int> port = loopbackPort(authority);
      net::Socket upstream = port ? net::connectLoopback(*port) : net::kNoSocket;
      if (upstream == net::kNoSocket) {
        sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      track(upstream);
      std::string out = head->method + " " + path + " " + head->version + "\r\n";
      for (const auto& [name, value] : head->headers) {
        if (equalsIgnoreCase(name, "Proxy-Authorization") ||
            equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Connection")) {
          continue;
        }
        out += name + ": " + value + "\r\n";
      }
      // One request per connection to the origin: its end ends the client's.
      out += "Connection: close\r\n\r\n";
      owner.forwarded_.fetch_add(1);
      if (!sendAll(upstream, out + buffer)) return;
      relay(client, upstream);
      return;
    }
  }
};

AuthProxy::AuthProxy(std::string user, std::string password)
    : impl_(std::make_unique<Impl>(*this, user, password)) {
  impl_->expected = "Basic " + base64Encode(user + ":" + password, false);
}

AuthProxy::~AuthProxy() { stop(); }

bool AuthProxy::start(std::string* error) {
  impl_->listener = net::listenOn("127.0.0.1", 0, &impl_->listenPort, error);
  if (impl_->listener == net::kNoSocket) return false;
  impl_->acceptor = std::thread([this] { impl_->acceptLoop(); });
  return true;
}

void AuthProxy::stop() {
  if (!impl_->acceptor.joinable()) return;
  impl_->stopping.store(true);
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(impl_->mutex);
    for (net::Socket s : impl_->openSockets) net::shutdownBoth(s);
    workers = std::move(impl_->workers);
  }
  for (std::thread& worker : workers) worker.join();
  for (net::Socket s : impl_->openSockets) net::closeSocket(s);
  impl_->openSockets.clear();
  net::closeSocket(impl_->listener);
  impl_->listener = net::kNoSocket;
}

int AuthProxy::port() const { return impl_->listenPort; }

std::string AuthProxy::url(bool withCredentials) const {
  std::string credentials = withCredentials ? impl_->user + ":" + impl_->password + "@" : "";
  return "http://" + credentials + "127.0.0.1:" + std::to_string(impl_->listenPort);
}

}  // namespace oss_emulator
