// The rule that tells the service from another program on its port, case by
// case, and the words that name the other program.
#include "platform/service_listener.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace tv::platform {
namespace {

struct RuleCase {
  const char* what;
  ListenerCase c;
  ListenerRule rule;
  bool service;
};

PortListener posix(uint32_t uid, uint32_t pid = 0) { return {.pid = pid, .uid = uid, .socket = 42}; }
PortListener windows(uint32_t pid) { return {.pid = pid}; }

const ListenerRule kRelease{.devBuild = false};
const ListenerRule kDev{.devBuild = true};
const ListenerRule kDevDemandingRoot{.devBuild = true, .serviceUid = 0};

TEST(ServiceListenerRule, Table) {
  const RuleCase cases[] = {
      // Linux, release: root only; root's listener must be the unit's main
      // process where systemd was asked and the process is known.
      {"root, release", {.who = posix(0)}, kRelease, true},
      {"another user, release", {.who = posix(1001)}, kRelease, false},
      {"this user, release", {.who = posix(1000), .sameUser = true}, kRelease, false},
      {"root, the unit's main process", {.who = posix(0, 77), .servicePid = 77, .servicePidAsked = true}, kRelease,
       true},
      {"root, not the unit's main process", {.who = posix(0, 78), .servicePid = 77, .servicePidAsked = true},
       kRelease, false},
      {"root, the unit not running", {.who = posix(0, 78), .servicePid = 0, .servicePidAsked = true}, kRelease, false},
      {"root, systemd not asked", {.who = posix(0, 78)}, kRelease, true},
      {"root, its process unknown", {.who = posix(0, 0), .servicePid = 77, .servicePidAsked = true}, kRelease, true},
      // Linux, development: root or this user, or only the uid named.
      {"root, dev", {.who = posix(0)}, kDev, true},
      {"this user, dev", {.who = posix(1000), .sameUser = true}, kDev, true},
      {"another user, dev", {.who = posix(1001)}, kDev, false},
      {"this user, dev demanding root", {.who = posix(1000), .sameUser = true}, kDevDemandingRoot, false},
      {"root, dev demanding root", {.who = posix(0)}, kDevDemandingRoot, true},
      {"named uid, dev", {.who = posix(1001)}, {.devBuild = true, .serviceUid = 1001}, true},
      // This very process, whatever the owner.
      {"this process, release", {.who = posix(1000), .self = true}, kRelease, true},
      {"this process, demanding root", {.who = posix(1000), .self = true}, kDevDemandingRoot, true},
      // Windows: the service's process; a console agent of this user in dev only.
      {"the service's process", {.who = windows(500), .servicePid = 500}, kRelease, true},
      {"another process", {.who = windows(501), .servicePid = 500}, kRelease, false},
      {"no service running", {.who = windows(501), .servicePid = 0}, kRelease, false},
      {"unknown process, no service", {.who = windows(0), .servicePid = 0}, kRelease, false},
      {"this user's console agent, release", {.who = windows(501), .sameUser = true}, kRelease, false},
      {"this user's console agent, dev", {.who = windows(501), .sameUser = true}, kDev, true},
      {"another user's program, dev", {.who = windows(501)}, kDev, false},
      {"this process, Windows", {.who = windows(9), .self = true}, kRelease, true},
      // A system that lists no owners (wine) can't be checked.
      {"owners unknown", {.who = windows(0), .ownersKnown = false}, kRelease, true},
  };
  for (const auto& tc : cases) EXPECT_EQ(isService(tc.c, tc.rule), tc.service) << tc.what;
}

TEST(ServiceListenerRule, TextNamesWhatIsKnown) {
  EXPECT_EQ(anotherProgramText({.pid = 4242, .program = "python3.11", .uid = 1000}),
            "Another program (python3.11, PID 4242) is using Tarvenhold's port");
  EXPECT_EQ(anotherProgramText({.pid = 4242}), "Another program (PID 4242) is using Tarvenhold's port");
  EXPECT_EQ(anotherProgramText({}), "Another program is using Tarvenhold's port");
#ifndef _WIN32
  EXPECT_EQ(anotherProgramText({.uid = 0}), "Another program (run by the user root) is using Tarvenhold's port");
  EXPECT_EQ(anotherProgramText({.uid = 3999999}),
            "Another program (run by the user with ID 3999999) is using Tarvenhold's port");
#endif
}

TEST(ServiceListenerRule, OnlyDevelopmentBuildsReadTheOverride) {
  setEnv("TARVENHOLD_SERVICE_UID", "1234");
  EXPECT_EQ(listenerRule(true).serviceUid, 1234u);
  EXPECT_FALSE(listenerRule(false).serviceUid);
  setEnv("TARVENHOLD_SERVICE_UID", "12x");
  EXPECT_FALSE(listenerRule(true).serviceUid);
  setEnv("TARVENHOLD_SERVICE_UID", "");
  EXPECT_FALSE(listenerRule(true).serviceUid);
}

}  // namespace
}  // namespace tv::platform
