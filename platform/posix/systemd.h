// The systemd side of the service facility, with the places it uses as
// options so that tests can point them at a temporary folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/service.h"

namespace tv::platform {

struct SystemdOptions {
  std::filesystem::path unitDir = "/etc/systemd/system";
  // Present only while systemd is the running service manager.
  std::filesystem::path runtimeDir = "/run/systemd/system";
  std::filesystem::path systemctl = "systemctl";
};

// The unit's name for a service name: "TarvenholdAgent" → "tarvenhold-agent.service".
std::string unitName(const std::string& serviceName);
// The unit file's text for the settings.
std::string unitText(const ServiceSettings& settings);

std::unique_ptr<Service> newSystemdService(const ServiceSettings& settings, ServiceProgram* program,
                                           SystemdOptions options);

}  // namespace tv::platform
