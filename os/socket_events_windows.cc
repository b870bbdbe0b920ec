#include "os/socket_events.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <vector>

namespace azd {

namespace {

SHORT PollEvents(int events) {
  SHORT bits = 0;
  if (events & SocketEvents::kRead) bits |= POLLRDNORM;
  if (events & SocketEvents::kWrite) bits |= POLLWRNORM;
  return bits;
}

// WSAPoll over the watched sockets and a loopback datagram socket that Wake
// sends to: Windows has no socket pair or event descriptor that WSAPoll
// would wait on.
class PollSocketEvents final : public SocketEvents {
 public:
  explicit PollSocketEvents(SOCKET wake) : wake_(wake) { sockets_.push_back(WSAPOLLFD{wake_, POLLRDNORM, 0}); }
  ~PollSocketEvents() override {
    ::closesocket(wake_);
    ::WSACleanup();
  }

  bool Watch(Socket socket, int events) override {
    const auto s = static_cast<SOCKET>(socket);
    for (WSAPOLLFD& entry : sockets_) {
      if (entry.fd == s) {
        entry.events = PollEvents(events);
        return true;
      }
    }
    sockets_.push_back(WSAPOLLFD{s, PollEvents(events), 0});
    return true;
  }

  void Forget(Socket socket) override {
    const auto s = static_cast<SOCKET>(socket);
    // The wake socket stays first.
    std::erase_if(sockets_, [&](const WSAPOLLFD& entry) { return entry.fd == s && entry.fd != wake_; });
  }

  size_t Wait(std::span<Ready> ready, int timeoutMs) override {
    if (ready.empty()) return 0;
    for (WSAPOLLFD& entry : sockets_) entry.revents = 0;
    const int count = ::WSAPoll(sockets_.data(), static_cast<ULONG>(sockets_.size()), timeoutMs);
    if (count <= 0) return 0;
    size_t written = 0;
    if (sockets_[0].revents != 0) {
      char drained[64];
      while (::recv(wake_, drained, sizeof drained, 0) > 0) {
      }
    }
    // Starting after the last socket reported keeps a socket ready beyond
    // the room of `ready` from being passed over every time.
    const size_t watched = sockets_.size() - 1;
    for (size_t k = 0; k < watched && written < ready.size(); ++k) {
      const size_t i = 1 + (next_ + k) % watched;
      const SHORT revents = sockets_[i].revents;
      if (revents == 0) continue;
      int bits = 0;
      if (revents & (POLLRDNORM | POLLHUP)) bits |= kRead;
      if (revents & POLLWRNORM) bits |= kWrite;
      if (revents & (POLLERR | POLLNVAL)) bits |= kError;
      ready[written++] = Ready{static_cast<Socket>(sockets_[i].fd), bits};
      next_ = i % watched;
    }
    // A socket closed while watched is no socket any more: left in the set,
    // it would end every wait at once. (epoll drops a closed descriptor by
    // itself.)
    std::erase_if(sockets_, [&](const WSAPOLLFD& entry) { return (entry.revents & POLLNVAL) && entry.fd != wake_; });
    return written;
  }

  void Wake() override {
    const char one = 1;
    ::send(wake_, &one, 1, 0);
  }

 private:
  const SOCKET wake_;  // connected to itself
  std::vector<WSAPOLLFD> sockets_;  // the wake socket first
  size_t next_ = 0;
};

}  // namespace

std::unique_ptr<SocketEvents> SocketEvents::Create() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  const SOCKET wake = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (wake == INVALID_SOCKET) {
    ::WSACleanup();
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  u_long nonBlocking = 1;
  // Bound to a free loopback port and connected to itself, so that Wake's
  // datagram lands on the socket Wait polls.
  if (::bind(wake, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(wake, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(wake, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::ioctlsocket(wake, FIONBIO, &nonBlocking) != 0) {
    ::closesocket(wake);
    ::WSACleanup();
    return nullptr;
  }
  return std::make_unique<PollSocketEvents>(wake);
}

}  // namespace azd
