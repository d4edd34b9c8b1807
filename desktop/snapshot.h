// What the app knows of the agent, as it hands it to the window and the tray:
// the snapshot of one refresh and the app's copies of the agent's records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "shared/records.h"

namespace tv::desktop {

// The app's copies of the agent's status records: the same keys, except that
// a configuration's "backupPaths" is dropped when the answer is read and never
// written again.
using ServiceStatus = StatusResponse;
using Membership = MemberView;

// A newer version of the app on offer.
struct Update {
  std::string Version;
  std::string URL;  // the download address
  bool operator==(const Update&) const = default;
};

// Busy markers of the administrator steps.
inline constexpr std::string_view kBusyJoin = "join";
inline constexpr std::string_view kBusyLeavePrefix = "leave:";
inline constexpr std::string_view kBusyService = "service";

struct Snapshot {
  std::string AppVersion;
  std::string Platform;  // the system's name in lower case: "windows", "linux"
  bool ServiceRunning = false;
  // Why the service counts as not running when another program holds its
  // port ("Another program (NAME, PID N) is using Tarvenhold's port"); left
  // out of the JSON when empty.
  std::string ServiceProblem;
  std::string ServiceVersion;
  bool ServiceOutdated = false;
  std::string Busy;                      // left out of the JSON when empty
  std::optional<ServiceStatus> Service;  // left out when absent
  // A Remote Desktop client can open the server from here (on Linux only
  // one that runs from a desktop start: Remmina, or FreeRDP with a terminal).
  bool RemoteClient = false;
  std::optional<::tv::desktop::Update> Update;  // left out when absent
  // The app's launch-at-login setting as read on this refresh; left out when
  // it can't be read.
  std::optional<bool> LaunchAtLogin;
};

OJson toJson(const Update& u);
OJson toJson(const Snapshot& s);
// The status answer without backup paths, ready for the snapshot's "service".
OJson serviceJson(const ServiceStatus& st);

// Reads a status answer the way the app keeps it.
Result<ServiceStatus> readServiceStatus(const Json& j);

// The running agent's version differs from the app's in any way (older or
// newer); never in a development build of the app.
bool serviceOutdated(std::string_view appVersion, std::string_view agentVersion);

}  // namespace tv::desktop
