/*
 * Wraps Winsock in a small set of blocking TCP calls that deal in plain Socket values and port
 * numbers. A server goes from listenOn through waitReadable and acceptConnection to the receive
 * and send calls, then shutdownBoth and closeSocket; connectLoopback and bindWithoutListening make
 * IPv4 sockets on the local machine. Both routes to a new socket start Winsock first. Failure
 * comes back as kNoSocket or -1, and whoever receives a socket must close it.
 */
#include "oss_emulator/socket_shim.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "platform/unicode_win32.h"

namespace oss_emulator::net {

namespace {

// Winsock's own SOCKET values are handles, never -1 (INVALID_SOCKET is ~0).
SOCKET sockOf(Socket s) { return static_cast<SOCKET>(s); }

// Threads may race to open the first socket; call_once lets one of them run WSAStartup while the
// others wait for it to finish.
void ensureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// Any family other than AF_INET6 is read as IPv4. The port is stored in network order, so bytes 1F
// 90 become 8080.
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

// The no-inherit flag keeps child processes from holding a copy of the handle, which would keep
// the port or connection open after this process closes its own.
SOCKET newTcpSocket() {
  ensureStarted();
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

}  // namespace

Socket listenOn(const std::string& host, int port, int* boundPort, std::string* error) {
  ensureStarted();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    if (error) *error = "cannot resolve " + host + ": " + varnok::platform::win32Message(rc);
    return kNoSocket;
  }
  SOCKET fd = INVALID_SOCKET;
  std::string lastError = "no address";
  // The first address that both binds and listens wins, so a name that resolves to IPv6 and IPv4
  // is served on just one of them.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (fd == INVALID_SOCKET) continue;
    // Windows' SO_REUSEADDR would let a second server take the port; the
    // exclusive flag is the safe equivalent of the POSIX option.
    BOOL one = TRUE;
    ::setsockopt(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof(one));
    if (::bind(fd, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0 && ::listen(fd, 128) == 0) break;
    // The error code must be read before closesocket, which can replace it.
    lastError = varnok::platform::win32Message(static_cast<unsigned long>(::WSAGetLastError()));
    ::closesocket(fd);
    // After the loop, INVALID_SOCKET is what tells "every address failed" from "one is listening".
    fd = INVALID_SOCKET;
  }
  ::freeaddrinfo(res);
  if (fd == INVALID_SOCKET) {
    if (error) *error = "cannot listen on " + host + ":" + service + ": " + lastError;
    return kNoSocket;
  }
  // Asking the socket for its address gives the real port when the caller passed 0 and the system
  // chose one.
  sockaddr_storage addr{};
  int len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *boundPort = portOf(addr);
  return static_cast<Socket>(fd);
}

Socket connectLoopback(int port) {
  SOCKET fd = newTcpSocket();
  if (fd == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::closesocket(fd);
    return kNoSocket;
  }
  return static_cast<Socket>(fd);
}

// Binds port 0 so that the system picks a free port, which stays taken while the returned socket
// is open. Since listen is not called, connections to it are not accepted.
Socket bindWithoutListening(int* port) {
  SOCKET fd = newTcpSocket();
  if (fd == INVALID_SOCKET) return kNoSocket;
  sockaddr_in addr = loopback(0);
  int len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::closesocket(fd);
    return kNoSocket;
  }
  *port = ntohs(addr.sin_port);
  return static_cast<Socket>(fd);
}

// A hang-up or socket error also counts as readable, so the next call on the socket can report it.
// A timeout and a failed poll both give false.
bool waitReadable(Socket s, int timeoutMs) {
  WSAPOLLFD pfd{sockOf(s), POLLRDNORM, 0};
  return ::WSAPoll(&pfd, 1, timeoutMs) > 0;
}

Socket acceptConnection(Socket listener, int* peerPort) {
  sockaddr_storage peer{};
  int len = sizeof(peer);
  SOCKET fd = ::accept(sockOf(listener), reinterpret_cast<sockaddr*>(&peer), &len);
  if (fd == INVALID_SOCKET) return kNoSocket;
  if (peerPort != nullptr) *peerPort = portOf(peer);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(fd), HANDLE_FLAG_INHERIT, 0);
  // Turns off Nagle's algorithm, so small writes are not held back waiting for earlier data to be
  // acknowledged.
  BOOL one = TRUE;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one));
  return static_cast<Socket>(fd);
}

// May send less than asked. Winsock takes an int length, so a 3 GiB request is cut to 1073741824
// bytes. The last parameter has no effect here.
int64_t sendSome(Socket s, const char* data, size_t size, bool) {
  int n = ::send(sockOf(s), data, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// For a nonzero size, 0 means the peer has finished sending, while -1 means an error.
int64_t recvSome(Socket s, char* buffer, size_t size) {
  int n = ::recv(sockOf(s), buffer, static_cast<int>(std::min<size_t>(size, 1 << 30)), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// Handles at most one buffer per call, so the caller must advance offset by the result and call
// again: 600000 bytes take at least three calls, of 262144, 262144 and 75712. The buffer is per
// thread, so parallel transfers do not overwrite each other.
int64_t sendFileSome(Socket s, os::NativeFile file, int64_t offset, int64_t length) {
  // Read and send: wine has no TransmitFile worth the name, and a large
  // buffer keeps the calls few.
  thread_local std::vector<char> buffer(256 * 1024);
  const int64_t got = os::readAt(file, buffer.data(),
                                 static_cast<size_t>(std::min<int64_t>(length, static_cast<int64_t>(buffer.size()))),
                                 offset);
  if (got <= 0) return got;
  int64_t done = 0;
  while (done < got) {
    int64_t n = sendSome(s, buffer.data() + done, static_cast<size_t>(got - done), false);
    // Bytes already sent are reported ahead of the failure; otherwise the caller would resume at
    // the wrong offset and send them twice.
    if (n <= 0) return done > 0 ? done : -1;
    done += n;
  }
  return done;
}

void shutdownBoth(Socket s) {
  ::shutdown(sockOf(s), SD_BOTH);
  // Unlike POSIX, shutdown does not wake a recv that another thread is
  // blocked in; cancelling the socket's pending calls does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sockOf(s)), nullptr);
}

void closeSocket(Socket s) { ::closesocket(sockOf(s)); }

void ignoreBrokenPipesOnThisThread() {}  // Winsock raises no signal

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
