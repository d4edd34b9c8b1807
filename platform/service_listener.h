// The rule by which the app and the command line believe the program that
// answers on the service's port: only the service (or, in a development
// build, a program the developer runs) is believed; anyone else who holds the
// port is named and nothing it answers is shown.
//
// Release builds: on Linux the listening socket belongs to root and, where
// systemd runs and the caller is root, to the unit's main process; on Windows
// the listener's process is the service's process. Development builds
// (version "dev") also accept a listener of the caller's own user, as tests
// and developers run the agent in a console; on Linux TARVENHOLD_SERVICE_UID
// names the one owner to accept instead. In every build a process is never
// another program to itself. Where the system lists no listener's process
// (wine), nothing can be checked and the answer is believed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/listener_owner.h"

namespace tv::platform {

// The service's name with the service manager (Windows service, systemd unit
// "tarvenhold-agent.service").
inline constexpr const char* kAgentServiceName = "TarvenholdAgent";

// What the rule knows of one listener.
struct ListenerCase {
  PortListener who;
  bool ownersKnown = true;   // the system tells listeners' processes (false under wine)
  bool self = false;         // a socket of this very process
  bool sameUser = false;     // its process runs as this process's user
  uint32_t servicePid = 0;   // the service manager's process of the service; 0: not running or not asked
  bool servicePidAsked = false;  // the service manager was asked, and servicePid is its answer
};

struct ListenerRule {
  bool devBuild = false;
  // Development builds only: the one owner uid to accept (TARVENHOLD_SERVICE_UID).
  std::optional<uint32_t> serviceUid;
};

// The rule of this build: the dev flag and, in a development build only, the
// uid from TARVENHOLD_SERVICE_UID when it is a number.
ListenerRule listenerRule(bool devBuild);

// Whether the listener is the service by the rule (nothing else is asked).
bool isService(const ListenerCase& c, const ListenerRule& rule);

// "Another program (NAME, PID N) is using Tarvenhold's port", with what is
// known of it: "(PID N)", "(run by the user NAME)", "(run by the user with
// ID N)", or no parentheses at all.
std::string anotherProgramText(const PortListener& who);

// Checks who listens on host:port (a numeric loopback address) against the
// rule, after an answer came from there. Nothing when it is the service; else
// an error whose text is anotherProgramText (isAnotherProgram holds for it).
// No listener left at all (the one that answered is gone) gives "the
// Tarvenhold service isn't running". The cost: one read of the socket tables;
// on Linux also this process's descriptors when the owner is this user, and a
// search of /proc (and, as root, systemctl) only where a process must be
// found: to compare root's listener with the unit's main process, or to name
// a refused one.
Result<void> checkServiceListener(std::string_view host, uint16_t port, const std::string& serviceName,
                                  const ListenerRule& rule);

// The error is checkServiceListener's refusal.
bool isAnotherProgram(const Error& e);

}  // namespace tv::platform
