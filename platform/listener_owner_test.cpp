// Finding who listens on a loopback port, against real sockets of this
// process and (on Linux) of a child process.
#include "platform/listener_owner.h"

#include <gtest/gtest.h>

#include "platform/service_listener.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#endif

namespace tv::platform {
namespace {

#ifdef _WIN32
using Sock = SOCKET;
constexpr Sock kNoSocket = INVALID_SOCKET;
void closeSock(Sock s) { closesocket(s); }
#else
using Sock = int;
constexpr Sock kNoSocket = -1;
void closeSock(Sock s) { ::close(s); }
#endif

// A listening IPv4 socket on addr and a free port; the port is 0 on failure.
struct Listening {
  Sock sock = kNoSocket;
  uint16_t port = 0;
};

Listening listenOn(const char* addr) {
#ifdef _WIN32
  static bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
#endif
  Listening l;
  l.sock = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &a.sin_addr);
  if (::bind(l.sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l.sock, 4) != 0) return l;
  socklen_t len = sizeof a;
  ::getsockname(l.sock, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

TEST(PortListeners, FindsThisProcessesListener) {
  Listening l = listenOn("127.0.0.1");
  ASSERT_NE(l.port, 0);
  auto found = portListeners("127.0.0.1", l.port);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 1u);
  PortListener who = (*found)[0];
  if (!listenerOwnersKnown()) {
    // Wine lists the socket without its process: the rule can't be applied.
    EXPECT_EQ(who.pid, 0u);
  } else {
    identify(who);
    EXPECT_EQ(who.pid, thisProcessId());
    EXPECT_TRUE(isThisProcess(who));
    EXPECT_TRUE(runsAsThisUser(who));
    EXPECT_FALSE(who.program.empty());
#ifndef _WIN32
    EXPECT_EQ(who.uid, thisUserId());
    EXPECT_EQ(who.program, std::filesystem::read_symlink("/proc/self/exe").filename().string());
#endif
  }
  // Whatever the build, a process believes itself.
  EXPECT_TRUE(checkServiceListener("127.0.0.1", l.port, "TarvenholdAgent", {.devBuild = false}));
  closeSock(l.sock);
  found = portListeners("127.0.0.1", l.port);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST(PortListeners, WildcardCountsOtherLoopbackAddressesDoNot) {
  Listening any = listenOn("0.0.0.0");
  ASSERT_NE(any.port, 0);
  auto found = portListeners("127.0.0.1", any.port);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  closeSock(any.sock);

  Listening other = listenOn("127.0.0.2");
  if (other.port == 0) GTEST_SKIP() << "no 127.0.0.2 here";
  found = portListeners("127.0.0.1", other.port);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  closeSock(other.sock);
}

#ifdef _WIN32
TEST(PortListeners, AServiceThatIsNotInstalledHasNoProcess) {
  EXPECT_EQ(servicePid("TarvenholdListenerTestNoSuchService"), 0u);
}

// What the rule asks of a listed PID: its program and its user.
TEST(PortListeners, NamesAProcessByItsPid) {
  PortListener me{.pid = thisProcessId()};
  identify(me);
  EXPECT_EQ(me.program, "listener_tests.exe");
  EXPECT_TRUE(isThisProcess(me));
  EXPECT_TRUE(runsAsThisUser(me));
  PortListener nobody{.pid = 0};
  identify(nobody);
  EXPECT_EQ(nobody.program, "");
  EXPECT_FALSE(runsAsThisUser(nobody));
}
#endif

TEST(PortListeners, RefusesAHostThatIsNoAddress) {
  auto found = portListeners("localhost", 47800);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "\"localhost\" is not a numeric address");
}

#ifndef _WIN32
// A child process holding a port: found, named and refused when the rule
// demands another owner.
TEST(PortListeners, NamesAnotherProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Listening l = listenOn("127.0.0.1");
    [[maybe_unused]] auto n = ::write(ready[1], &l.port, sizeof l.port);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  uint16_t port = 0;
  ASSERT_EQ(::read(ready[0], &port, sizeof port), ssize_t(sizeof port));
  ::close(ready[0]);
  ASSERT_NE(port, 0);

  auto found = portListeners("127.0.0.1", port);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  PortListener who = (*found)[0];
  EXPECT_FALSE(isThisProcess(who));
  identify(who);
  EXPECT_EQ(who.pid, uint32_t(child));

  // This user's program passes the development rule, not one demanding another owner.
  EXPECT_TRUE(checkServiceListener("127.0.0.1", port, "TarvenholdAgent", {.devBuild = true}));
  auto refused = checkServiceListener("127.0.0.1", port, "TarvenholdAgent",
                                      {.devBuild = true, .serviceUid = thisUserId() + 1});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isAnotherProgram(refused.error()));
  EXPECT_EQ(refused.error().text(),
            "Another program (" + who.program + ", PID " + std::to_string(child) + ") is using Tarvenhold's port");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto gone = checkServiceListener("127.0.0.1", port, "TarvenholdAgent", {.devBuild = true});
  ASSERT_FALSE(gone);
  EXPECT_FALSE(isAnotherProgram(gone.error()));
  EXPECT_EQ(gone.error().text(), "the Tarvenhold service isn't running");
}
#endif

}  // namespace
}  // namespace tv::platform
