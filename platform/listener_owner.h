// Who listens on a loopback TCP port: the listening sockets that take
// connections to a numeric loopback address and port, their processes and
// owners, and the service manager's idea of which process is the service.
// The app and the command line use this to tell the service from another
// program that took its port (see platform/service_listener.h for the rule).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

struct PortListener {
  uint32_t pid = 0;             // the owning process; 0 when it can't be known
  std::string program;          // its program's file name; empty when it can't be known
  std::optional<uint32_t> uid;  // POSIX: the socket's owner; never set on Windows
  uint64_t socket = 0;          // POSIX: the socket's inode, to find its process
};

// Every listening TCP socket that takes connections to host:port; host is a
// numeric loopback address ("127.0.0.1", "::1"). A socket bound to the
// wildcard address of the same family counts; an IPv6 wildcard counts for an
// IPv4 host only when no IPv4 socket listens on the port (only then can it be
// the one that answers). Linux: the listening sockets of this process's
// network namespace from socket diagnostics over netlink (only listeners, so
// the cost doesn't grow with the connections), else from /proc/net/tcp and
// tcp6, giving uid and inode (pid and program are left for identify).
// Windows: the TCP table of listeners with owning PIDs.
Result<std::vector<PortListener>> portListeners(std::string_view host, uint16_t port);

// Fills pid and program where this process may see them. Linux: a search of
// /proc/<pid>/fd for the socket, which reads only this user's processes (all
// of them as root); another user's listener stays without pid and program.
// Windows: the program of the listed PID, where the process can be opened.
void identify(PortListener& l);

// The listener is a socket of this very process (a process is never another
// program to itself). Linux: the socket is among /proc/self/fd.
bool isThisProcess(const PortListener& l);

// The listener's process runs as this process's user. Linux: the socket's uid
// is the effective uid; Windows: the process token's user is ours.
bool runsAsThisUser(const PortListener& l);

// The PID of the service's running process as the service manager tells it:
// 0 when it isn't running (or isn't installed), nothing when the service
// manager can't be asked. Windows: QueryServiceStatusEx of the service.
// Linux: systemd's MainPID of the service's unit, asked only where systemd is
// the running service manager and this process is root (only root can find
// the process behind root's socket to compare it with).
std::optional<uint32_t> servicePid(const std::string& serviceName);

// False where the system lists listeners without their processes: wine lists
// every socket with PID 0, which a real Windows never does for a listener.
bool listenerOwnersKnown();

// This process's id and, on POSIX, its effective uid (0 on Windows).
uint32_t thisProcessId();
uint32_t thisUserId();

// The account name of a uid; empty when it has none (or on Windows).
std::string userName(uint32_t uid);

}  // namespace tv::platform
