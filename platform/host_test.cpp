#include "platform/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tv::platform {
namespace {

#ifndef _WIN32
TEST(HostTest, XrdpIniGivesItsGlobalPortInEveryForm) {
  struct Case {
    const char* ini;
    int port;
  } cases[] = {
      {"[Globals]\nport=3390\n", 3390},
      {"[Globals]\r\nport = tcp://:3391\r\n", 3391},
      {"[globals]\nport=tcp6://:3392\n", 3392},
      {"[ Globals ]\nPort=vsock://-1:3393\n", 3393},
      {"[Globals]\nport=3390\nport=3394\n", 3394},       // the last one counts
      {"[Xorg]\nport=-1\n[Globals]\nport=3395\n", 3395},  // other sections' ports are theirs
      {"[Globals]\n[Xorg]\nport=5900\n", 3389},
      {"", 3389},
      {"[Globals]\nport=\n", 3389},
      {"[Globals]\nport=0\n", 3389},
      {"[Globals]\nport=65536\n", 3389},
      {"[Globals]\nport=33a9\n", 3389},
      {"[Globals]\nport=1234567\n", 3389},
  };
  for (const auto& c : cases) EXPECT_EQ(xrdpPort(c.ini), c.port) << c.ini;
}
#endif

// Run with the machine's name set to TV_EXPECT_HOST_NAME (a UTS namespace
// under wine): the name comes back as the machine has it.
TEST(HostTest, HostNameIsTheMachinesOwn) {
  const char* want = std::getenv("TV_EXPECT_HOST_NAME");
  if (!want) GTEST_SKIP() << "TV_EXPECT_HOST_NAME is not set";
  EXPECT_EQ(hostName(), want);
}

TEST(HostTest, RemoteDesktopPortIsAPort) {
  int port = remoteDesktopPort();
  EXPECT_GE(port, 1);
  EXPECT_LE(port, 65535);
}

}  // namespace
}  // namespace tv::platform
