#include "oss_emulator/socket_shim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace oss_emulator::net {

namespace {

constexpr int64_t kSendFileChunk = 1 << 20;

int fdOf(Socket s) { return static_cast<int>(s); }

int portOf(const sockaddr_storage& addr) {
  return addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port)
                                    : ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

Socket listenOn(const std::string& host, int port, int* boundPort, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (error) *error = std::string("cannot resolve ") + host + ": " + gai_strerror(rc);
    return kNoSocket;
  }
  int fd = -1;
  std::string lastError = "no address";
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
    return kNoSocket;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = portOf(addr);
  return fd;
}

Socket connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  return fd;
}

Socket bindWithoutListening(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool waitReadable(Socket s, int timeoutMs) {
  pollfd pfd{fdOf(s), POLLIN, 0};
  return ::poll(&pfd, 1, timeoutMs) > 0;
}

Socket acceptConnection(Socket listener, int* peerPort) {
  sockaddr_storage peer{};
  socklen_t len = sizeof(peer);
  int fd = ::accept4(fdOf(listener), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  if (fd < 0) return kNoSocket;
  if (peerPort != nullptr) *peerPort = portOf(peer);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

int64_t sendSome(Socket s, const char* data, size_t size, bool more) {
  for (;;) {
    ssize_t n = ::send(fdOf(s), data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t recvSome(Socket s, char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fdOf(s), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

int64_t sendFileSome(Socket s, os::NativeFile file, int64_t offset, int64_t length) {
  off_t off = static_cast<off_t>(offset);
  for (;;) {
    ssize_t n = ::sendfile(fdOf(s), static_cast<int>(file), &off,
                           static_cast<size_t>(std::min(length, kSendFileChunk)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void shutdownBoth(Socket s) { ::shutdown(fdOf(s), SHUT_RDWR); }

void closeSocket(Socket s) { ::close(fdOf(s)); }

void ignoreBrokenPipesOnThisThread() {
  // sendfile has no MSG_NOSIGNAL: a peer that hangs up mid-body would raise
  // SIGPIPE and end the whole process (the test binary, in-process). Blocked
  // here, the signal stays pending on this thread and dies with it; the call
  // fails with EPIPE instead.
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool isIpv4Literal(const std::string& host) {
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace oss_emulator::net
