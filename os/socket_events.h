// SocketEvents: waits until any of many sockets can be read or written, and
// can be woken early from another thread. One waiting thread owns it; only
// Wake may be called from others.
//
// It lets an event loop hear of the sockets with something to do instead of
// asking every socket on every round (epoll on Linux, WSAPoll on Windows).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace azd {

class SocketEvents {
 public:
  // Bits of interest and of readiness. Error is only ever reported.
  static constexpr int kRead = 1;
  static constexpr int kWrite = 2;
  static constexpr int kError = 4;

  // A socket as the platform names it (a descriptor, or a SOCKET).
  using Socket = std::intptr_t;

  struct Ready {
    Socket socket = 0;
    int events = 0;  // kRead, kWrite, kError
  };

  // Null when the platform cannot make one (out of descriptors).
  static std::unique_ptr<SocketEvents> Create();

  virtual ~SocketEvents() = default;

  // Starts or changes watching `socket` for `events` (kRead, kWrite or
  // both); false when the platform refuses the socket.
  virtual bool Watch(Socket socket, int events) = 0;
  // Stops watching `socket`; one never watched or already closed is ignored.
  virtual void Forget(Socket socket) = 0;

  // Waits up to `timeoutMs` (0: not at all) until a watched socket is ready
  // or Wake is called, and writes the ready sockets into `ready`: how many,
  // 0 after a time-out or a wake-up alone. A socket ready beyond the room of
  // `ready` is reported by the next call.
  virtual size_t Wait(std::span<Ready> ready, int timeoutMs) = 0;

  // Ends the current or next Wait early. Safe from any thread.
  virtual void Wake() = 0;
};

}  // namespace azd
