// The contract of SocketEvents as the transport's event loop relies on it:
// readiness reported for the interest asked, changed and forgotten; a wake-up
// from another thread that ends a wait, counted once; ready sockets beyond
// the room given reported by the next wait.
#include "os/socket_events.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace azd {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

#ifdef _WIN32
using NativeSocket = SOCKET;
void CloseSocket(NativeSocket s) { ::closesocket(s); }
#else
using NativeSocket = int;
void CloseSocket(NativeSocket s) { ::close(s); }
#endif

// Both ends of a loopback TCP connection.
class Connection {
 public:
  Connection() {
#ifdef _WIN32
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
    const NativeSocket listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener";
      CloseSocket(listener);
      return;
    }
    client_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "no connect";
    server_ = ::accept(listener, nullptr, nullptr);
    CloseSocket(listener);
  }
  ~Connection() {
    CloseSocket(client_);
    CloseSocket(server_);
#ifdef _WIN32
    ::WSACleanup();
#endif
  }

  SocketEvents::Socket client() const { return static_cast<SocketEvents::Socket>(client_); }
  SocketEvents::Socket server() const { return static_cast<SocketEvents::Socket>(server_); }
  void SendToServer(char byte) { ASSERT_EQ(::send(client_, &byte, 1, 0), 1); }
  void SendToClient(char byte) { ASSERT_EQ(::send(server_, &byte, 1, 0), 1); }
  void DrainServer() {
    char byte = 0;
    ASSERT_EQ(::recv(server_, &byte, 1, 0), 1);
  }

 private:
  NativeSocket client_{};
  NativeSocket server_{};
};

// The sockets reported by one wait, with what they are ready for.
std::vector<SocketEvents::Ready> WaitFor(SocketEvents& events, int timeoutMs, size_t room = 8) {
  std::vector<SocketEvents::Ready> ready(room);
  ready.resize(events.Wait(ready, timeoutMs));
  return ready;
}

TEST(SocketEvents, ReportsTheInterestAskedAsItChangesAndForgetsAForgottenSocket) {
  auto events = SocketEvents::Create();
  ASSERT_NE(events, nullptr);
  Connection connection;
  ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead));
  EXPECT_TRUE(WaitFor(*events, 0).empty()) << "nothing was sent yet";

  connection.SendToServer('x');
  auto ready = WaitFor(*events, 5000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].socket, connection.server());
  EXPECT_EQ(ready[0].events, SocketEvents::kRead);
  // Level-triggered: still readable until read.
  EXPECT_EQ(WaitFor(*events, 0).size(), 1u);
  connection.DrainServer();
  EXPECT_TRUE(WaitFor(*events, 0).empty());

  // A connected socket can be written at once; watching again changes the
  // interest rather than adding the socket twice.
  ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead | SocketEvents::kWrite));
  ready = WaitFor(*events, 5000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].events, SocketEvents::kWrite);

  connection.SendToServer('y');
  events->Forget(connection.server());
  EXPECT_TRUE(WaitFor(*events, 50).empty()) << "a forgotten socket is not reported";
  events->Forget(connection.server());  // twice: ignored

  // Watched again, as libcurl does for each request on a kept connection.
  ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead));
  ready = WaitFor(*events, 5000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].events, SocketEvents::kRead);
  connection.DrainServer();

  // Forgotten and watched again before anything arrived in between.
  events->Forget(connection.server());
  EXPECT_TRUE(WaitFor(*events, 0).empty());
  ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead));
  EXPECT_TRUE(WaitFor(*events, 0).empty());
  connection.SendToServer('z');
  ready = WaitFor(*events, 5000);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].socket, connection.server());
  EXPECT_EQ(ready[0].events, SocketEvents::kRead);
}

// Closed while watched, or forgotten first (as libcurl does with a kept
// connection it closes later): either way the number may come back.
TEST(SocketEvents, AClosedSocketLeavesNoStaleWatch) {
  for (const bool forgottenFirst : {false, true}) {
    SCOPED_TRACE(forgottenFirst ? "forgotten, then closed" : "closed while watched");
    auto events = SocketEvents::Create();
    ASSERT_NE(events, nullptr);
    SocketEvents::Socket closed = 0;
    {
      Connection connection;
      ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead));
      if (forgottenFirst) events->Forget(connection.server());
      closed = connection.server();
    }
    // The system hands out the lowest free numbers, so the new connection
    // usually gets the closed one's.
    Connection connection;
    ASSERT_TRUE(events->Watch(connection.server(), SocketEvents::kRead));
    connection.SendToServer('z');
    const auto ready = WaitFor(*events, 5000);
    ASSERT_EQ(ready.size(), 1u) << "reused number: " << (closed == connection.server());
    EXPECT_EQ(ready[0].socket, connection.server());
  }
}

TEST(SocketEvents, AWaitWithoutEventsRunsItsTime) {
  auto events = SocketEvents::Create();
  ASSERT_NE(events, nullptr);
  const auto start = Clock::now();
  EXPECT_TRUE(WaitFor(*events, 50).empty());
  EXPECT_GE(Clock::now() - start, milliseconds(40));
}

TEST(SocketEvents, AWakeFromAnotherThreadEndsTheWaitOnceEvenBeforeItStarts) {
  auto events = SocketEvents::Create();
  ASSERT_NE(events, nullptr);
  const auto start = Clock::now();
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(50));
    events->Wake();
  });
  EXPECT_TRUE(WaitFor(*events, 20000).empty()) << "a wake-up is no socket";
  waker.join();
  EXPECT_LT(Clock::now() - start, milliseconds(10000));

  // A wake-up given while nobody waits ends the next wait, and only that one,
  // however many were given.
  events->Wake();
  events->Wake();
  const auto second = Clock::now();
  EXPECT_TRUE(WaitFor(*events, 20000).empty());
  EXPECT_LT(Clock::now() - second, milliseconds(10000));
  const auto third = Clock::now();
  EXPECT_TRUE(WaitFor(*events, 50).empty());
  EXPECT_GE(Clock::now() - third, milliseconds(40));
}

TEST(SocketEvents, SocketsReadyBeyondTheRoomGivenComeInTheNextWait) {
  auto events = SocketEvents::Create();
  ASSERT_NE(events, nullptr);
  Connection first;
  Connection second;
  ASSERT_TRUE(events->Watch(first.server(), SocketEvents::kRead));
  ASSERT_TRUE(events->Watch(second.server(), SocketEvents::kRead));
  first.SendToServer('a');
  second.SendToServer('b');
  // Both may need a moment to arrive; wait until both were seen at once.
  const auto deadline = Clock::now() + milliseconds(5000);
  while (WaitFor(*events, 100).size() < 2 && Clock::now() < deadline) {
  }
  ASSERT_EQ(WaitFor(*events, 0).size(), 2u);

  const auto one = WaitFor(*events, 0, 1);
  const auto other = WaitFor(*events, 0, 1);
  ASSERT_EQ(one.size(), 1u);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(one[0].socket, other[0].socket) << "the socket left out the first time comes next";
}

}  // namespace
}  // namespace azd
