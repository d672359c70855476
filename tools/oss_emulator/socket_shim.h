// The HTTP server's calls into the system's sockets: BSD sockets in
// socket_shim_posix.cpp, Winsock in socket_shim_win32.cpp, picked by the build.
#pragma once

#include <cstdint>
#include <string>

#include "oss_emulator/os_shim.h"

namespace oss_emulator::net {

// A socket: a descriptor on POSIX, a SOCKET on Windows; kNoSocket when none.
using Socket = intptr_t;
inline constexpr Socket kNoSocket = -1;

// A listening socket on `host` (an IP literal or "localhost") and `port` (0:
// any free one); kNoSocket with the reason in `error` when it cannot.
// `boundPort` receives the port it listens on.
Socket listenOn(const std::string& host, int port, int* boundPort, std::string* error);
// Waits up to `timeoutMs` for a connection to accept or bytes to read; false
// on timeout.
bool waitReadable(Socket s, int timeoutMs);
// The next connection, with Nagle's delay off; kNoSocket when none.
// `peerPort`, when given, receives the client's port.
Socket acceptConnection(Socket listener, int* peerPort = nullptr);

// For tests on raw sockets: a connection to 127.0.0.1:`port`, and a socket
// bound to a free loopback port (put in *port) that does not listen, so that
// the port refuses connections while the socket lives. kNoSocket on failure.
Socket connectLoopback(int port);
Socket bindWithoutListening(int* port);

// Bytes sent, or -1 once the peer is gone. `more`: more data follows at once.
int64_t sendSome(Socket s, const char* data, size_t size, bool more);
// Bytes received, 0 at the end of the stream, -1 on error.
int64_t recvSome(Socket s, char* buffer, size_t size);
// Sends up to `length` bytes of `file` from `offset`: the count sent, 0 when
// the file ends early, -1 once the peer is gone.
int64_t sendFileSome(Socket s, os::NativeFile file, int64_t offset, int64_t length);

// Ends both directions and wakes a thread blocked on `s` in another thread's
// send or recv, which then fails.
void shutdownBoth(Socket s);
void closeSocket(Socket s);

// For each connection thread before its first send: a peer that hangs up
// must fail the call, not raise SIGPIPE in the whole process.
void ignoreBrokenPipesOnThisThread();

// Whether `host` is "localhost" or a loopback IP literal; whether it is an
// IPv4 literal.
bool isLoopbackHost(const std::string& host);
bool isIpv4Literal(const std::string& host);

}  // namespace oss_emulator::net
