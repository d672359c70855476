// A small HTTP proxy for tests that asks for Basic credentials, the way a
// corporate proxy answers 407: requests in absolute form ("GET http://...")
// are passed on to their origin, CONNECT opens a tunnel to it. A request
// without the right Proxy-Authorization gets "407 Proxy Authentication
// Required" with "Proxy-Authenticate: Basic", on a connection kept open for
// the next try. Listens on loopback, and reaches origins on loopback only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace oss_emulator {

// Thread safety: start/stop from one thread; the counts may be read from any.
class AuthProxy {
 public:
  AuthProxy(std::string user, std::string password);
  ~AuthProxy();
  AuthProxy(const AuthProxy&) = delete;
  AuthProxy& operator=(const AuthProxy&) = delete;

  // Listens on 127.0.0.1 at a free port; false with a reason in `error`.
  bool start(std::string* error);
  // Closes the listener, every connection and tunnel, and joins all threads.
  void stop();
  int port() const;
  // "http://127.0.0.1:<port>", with "user:password@" when `withCredentials`.
  std::string url(bool withCredentials) const;

  int refused() const { return refused_.load(); }      // 407 answers
  int forwarded() const { return forwarded_.load(); }  // plain requests passed on
  int tunnels() const { return tunnels_.load(); }      // CONNECT tunnels opened

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::atomic<int> refused_{0};
  std::atomic<int> forwarded_{0};
  std::atomic<int> tunnels_{0};
};

}  // namespace oss_emulator
