/*
 * Puts the socket calls of both systems behind one integer handle. ListenOnLoopback, Accept and
 * Connect hand out handles, which the caller owns and gives back through Close. The unnamed
 * namespace holds what differs between Winsock and POSIX, and the functions after it are written
 * once on top of it. Winsock is started only on the way into ListenOnLoopback and Connect, so one
 * of them comes before any other call that needs a live socket.
 */
#include "tests/support/sockets.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace azd::testing::net {

namespace {

#ifdef _WIN32
using Native = SOCKET;
constexpr int kNoSignal = 0;
using Length = int;
// Winsock needs starting once per process; the program under test may have
// started it already, and each start only counts one more user.
bool Started() {
  // The static's initializer runs once even when threads race here; later calls get the same
  // answer, a failure included.
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
int PollNative(pollfd* fds, unsigned count, int timeoutMs) { return ::WSAPoll(fds, count, timeoutMs); }
void CloseNative(Native s) { ::closesocket(s); }
#else
using Native = int;
// Without this flag, sending to a peer that has gone would end the whole test process instead of
// returning -1.
constexpr int kNoSignal = MSG_NOSIGNAL;
using Length = socklen_t;
bool Started() { return true; }
int PollNative(pollfd* fds, unsigned count, int timeoutMs) { return ::poll(fds, count, timeoutMs); }
void CloseNative(Native s) { ::close(s); }
#endif

Native ToNative(Socket s) { return static_cast<Native>(s); }
// Folds each system's failure value into kNoSocket, so the code below tests for one constant.
Socket FromNative(Native s) {
#ifdef _WIN32
  if (s == INVALID_SOCKET) return kNoSocket;
#else
  if (s < 0) return kNoSocket;
#endif
  return static_cast<Socket>(s);
}

}  // namespace

Socket ListenOnLoopback(int backlog, int* port) {
  if (!Started()) return kNoSocket;
  const Socket listener = FromNative(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (listener == kNoSocket) return kNoSocket;
  // The braces leave the port zero, which asks bind to choose one; getsockname then writes the
  // choice back into address. On failure *port is left as it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Length length = sizeof address;
  if (::bind(ToNative(listener), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(ToNative(listener), backlog) != 0 ||
      ::getsockname(ToNative(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Close(listener);
    return kNoSocket;
  }
  *port = ntohs(address.sin_port);
  return listener;
}

Socket Accept(Socket listener) { return FromNative(::accept(ToNative(listener), nullptr, nullptr)); }

Socket Connect(const std::string& host, const std::string& port) {
  if (!Started()) return kNoSocket;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return kNoSocket;
  const Socket s = FromNative(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  // Only the first address found is tried. When socket failed, connect is skipped and s, already
  // kNoSocket, falls through to the return, so the address list is freed on either path.
  if (s != kNoSocket && ::connect(ToNative(s), found->ai_addr, static_cast<Length>(found->ai_addrlen)) != 0) {
    Close(s);
    ::freeaddrinfo(found);
    return kNoSocket;
  }
  ::freeaddrinfo(found);
  return s;
}

void SetNoDelay(Socket socket) {
  int one = 1;
  ::setsockopt(ToNative(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void Close(Socket socket) {
  if (socket != kNoSocket) CloseNative(ToNative(socket));
}

long Receive(Socket socket, char* buffer, size_t size) {
  return static_cast<long>(::recv(ToNative(socket), buffer, static_cast<int>(size), 0));
}

// One call may take fewer bytes than size, so a caller with more to send goes on from the count
// returned.
long Send(Socket socket, const char* bytes, size_t size) {
  return static_cast<long>(::send(ToNative(socket), bytes, static_cast<int>(size), kNoSignal));
}

int WaitReadable(Socket first, Socket second, int timeoutMs, bool* firstReady, bool* secondReady) {
  pollfd fds[2] = {};
  fds[0].fd = ToNative(first);
  fds[0].events = POLLIN;
  unsigned count = 1;
  if (second != kNoSocket) {
    fds[1].fd = ToNative(second);
    fds[1].events = POLLIN;
    count = 2;
  }
  // A negative timeoutMs waits without limit, and zero only looks.
  const int ready = PollNative(fds, count, timeoutMs);
  // poll reports POLLHUP and POLLERR without being asked; they count as readable because a read
  // would then return at once.
  const auto readable = [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; };
  if (firstReady != nullptr) *firstReady = ready > 0 && readable(fds[0]);
  if (secondReady != nullptr) *secondReady = ready > 0 && count == 2 && readable(fds[1]);
  return ready;
}

bool OpenAndQuiet(Socket socket) {
  bool ready = false;
  // Both tests matter: a closed POSIX descriptor gives POLLNVAL, so the count is 1 while ready
  // stays false, and the answer is still false.
  return WaitReadable(socket, kNoSocket, 0, &ready, nullptr) == 0 && !ready;
}

}  // namespace azd::testing::net
