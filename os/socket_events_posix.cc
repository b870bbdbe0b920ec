#include "os/socket_events.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace azd {

namespace {

uint32_t EpollEvents(int events) {
  uint32_t bits = 0;
  if (events & SocketEvents::kRead) bits |= EPOLLIN;
  if (events & SocketEvents::kWrite) bits |= EPOLLOUT;
  return bits;
}

class EpollSocketEvents final : public SocketEvents {
 public:
  EpollSocketEvents(int epoll, int wake) : epoll_(epoll), wake_(wake) {}
  ~EpollSocketEvents() override {
    ::close(wake_);
    ::close(epoll_);
  }

  bool Watch(Socket socket, int events) override {
    epoll_event event{};
    event.events = EpollEvents(events);
    event.data.fd = static_cast<int>(socket);
    // libcurl watches a connection's socket anew for each request: trying
    // the likely operation first saves a failing call per request. Either
    // guess may be wrong (a descriptor closed unannounced leaves the set by
    // itself, and its number may come back), so the other one follows.
    const bool known = inSet_.contains(event.data.fd);
    const int first = known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    const int second = known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (::epoll_ctl(epoll_, first, event.data.fd, &event) != 0 &&
        (errno != (known ? ENOENT : EEXIST) || ::epoll_ctl(epoll_, second, event.data.fd, &event) != 0)) {
      return false;
    }
    inSet_.insert_or_assign(event.data.fd, true);
    return true;
  }

  // The socket stays in the set: libcurl forgets a kept connection's socket
  // when each request ends and watches it again for the next, so removing it
  // now would cost a call per request. Whatever it reports until then is
  // dropped, and removes it.
  void Forget(Socket socket) override {
    if (auto known = inSet_.find(static_cast<int>(socket)); known != inSet_.end()) known->second = false;
  }

  size_t Wait(std::span<Ready> ready, int timeoutMs) override {
    if (ready.empty()) return 0;
    events_.resize(ready.size());
    int count = 0;
    do {
      count = ::epoll_wait(epoll_, events_.data(), static_cast<int>(events_.size()), timeoutMs);
    } while (count < 0 && errno == EINTR);
    size_t written = 0;
    for (int i = 0; i < count; ++i) {
      const epoll_event& event = events_[static_cast<size_t>(i)];
      if (event.data.fd == wake_) {
        uint64_t drained = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &drained, sizeof drained);
        continue;
      }
      if (auto known = inSet_.find(event.data.fd); known == inSet_.end() || !known->second) {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, event.data.fd, nullptr);
        if (known != inSet_.end()) inSet_.erase(known);
        continue;
      }
      int bits = 0;
      if (event.events & (EPOLLIN | EPOLLHUP | EPOLLRDHUP)) bits |= kRead;
      if (event.events & EPOLLOUT) bits |= kWrite;
      if (event.events & EPOLLERR) bits |= kError;
      ready[written++] = Ready{event.data.fd, bits};
    }
    return written;
  }

  void Wake() override {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t put = ::write(wake_, &one, sizeof one);
  }

 private:
  const int epoll_;
  const int wake_;
  std::vector<epoll_event> events_;
  // The descriptors in the epoll set as far as this side knows, and whether
  // each is still watched.
  std::unordered_map<int, bool> inSet_;
};

}  // namespace

std::unique_ptr<SocketEvents> SocketEvents::Create() {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) return nullptr;
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(epoll);
    return nullptr;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = wake;
  if (::epoll_ctl(epoll, EPOLL_CTL_ADD, wake, &event) != 0) {
    ::close(wake);
    ::close(epoll);
    return nullptr;
  }
  return std::make_unique<EpollSocketEvents>(epoll, wake);
}

}  // namespace azd
