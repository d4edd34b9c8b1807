// Which ports a main server carries from the overlay network to 127.0.0.1.
//
// Whatever answers on 127.0.0.1 of a main server answers a branch through a
// forward as if it were a local program. So the portal's list of ports is
// not enough: a main server carries only its Remote Desktop port and the
// ports its own administrator allowed in the local settings file, and never
// the port of the agent's local API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace tv {

// The administrator's settings file in the data directory, read at every
// heartbeat of a main server: {"allowedPorts": [8080, 5432]}.
inline constexpr const char* kSettingsFile = "settings.json";

// The ports a main server may carry.
struct ServerPorts {
  int remoteDesktop = 3389;  // the Remote Desktop server's own setting
  std::set<int64_t> allowed;  // from the settings file
  std::set<int64_t> local;    // the agent's local API: never carried
  bool operator==(const ServerPorts&) const = default;
};

// The "allowedPorts" of the settings file; none when the file is absent. A
// file that can't be read or decoded, or a port outside 1 to 65535, is an
// error that names the file, and no port is allowed.
Result<std::set<int64_t>> readAllowedPorts(const std::filesystem::path& settingsFile);

// Why the main server does not carry the port, for people; none when it does.
std::optional<std::string> refusal(int64_t port, const ServerPorts& ports);

}  // namespace tv
