// TCP on the loopback for tests that play a server, a proxy or a client that
// says nothing: the few calls they make, the same on POSIX and on Windows
// (Winsock). Declared here and defined in sockets.cc, so that no test sees
// <winsock2.h> and the <windows.h> it brings, whose macros rename the
// program's functions of the same names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace azd::testing::net {

// A file descriptor on POSIX, a SOCKET on Windows; kNoSocket is neither.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

// A socket listening on 127.0.0.1 at a port the system chose, which *port
// receives; kNoSocket when that fails.
Socket ListenOnLoopback(int backlog, int* port);

// The next connection of listener, or kNoSocket.
Socket Accept(Socket listener);

// A connection to host:port (IPv4), or kNoSocket.
Socket Connect(const std::string& host, const std::string& port);

// Sends each small write at once (TCP_NODELAY).
void SetNoDelay(Socket socket);

void Close(Socket socket);

// As recv and send: the bytes moved, 0 at the end of the stream, negative on
// an error. Send never raises SIGPIPE.
long Receive(Socket socket, char* buffer, size_t size);
long Send(Socket socket, const char* bytes, size_t size);

// Waits up to timeoutMs until one of the sockets (the second may be
// kNoSocket) has something to read, its end of stream or an error; gives
// which in *firstReady and *secondReady. The number of sockets ready, 0 when
// the time ran out, negative on an error.
int WaitReadable(Socket first, Socket second, int timeoutMs, bool* firstReady, bool* secondReady);

// Whether the connection is open with nothing to read now: a read would wait
// (neither data, nor the peer's end of stream, nor an error).
bool OpenAndQuiet(Socket socket);

// The form OpenSSL's SSL_set_fd takes on both systems.
inline int SslDescriptor(Socket socket) { return static_cast<int>(socket); }

}  // namespace azd::testing::net
