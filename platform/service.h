// The operating system's service manager: registering a program as a service
// that starts at boot and is restarted when it fails, starting and stopping
// it, and running as that service (or, from a console, until Ctrl+C).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace tv::platform {

struct ServiceSettings {
  std::string name;         // the service's name, e.g. "TarvenholdAgent"
  std::string displayName;  // what the service manager shows
  std::string description;
  std::filesystem::path program;   // the program file the service runs
  std::vector<std::string> arguments;  // given to the program after its path
  bool automaticStart = true;      // started at boot
  Duration restartDelay = std::chrono::seconds(10);  // wait before a restart after a failure
};

// What the service does. start returns at once (the work runs on a task of
// its own); stop ends the work and returns when it has ended.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual Result<void> start() = 0;
  virtual Result<void> stop() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Whether services can be registered and started here; an error says why
  // not (on Linux: systemd is not the running service manager).
  virtual Result<void> available() = 0;
  // Runs the program: as the service when the service manager started this
  // process, else in the console, stopping on Ctrl+C (and on SIGTERM on
  // POSIX). Returns once the program has stopped.
  virtual Result<void> run() = 0;
  // Starts the registered service.
  virtual Result<void> start() = 0;
  // Asks the running service to stop and waits until it has.
  virtual Result<void> stop() = 0;
  // Registers the service; fails when one of that name exists.
  virtual Result<void> install() = 0;
  // Brings the registered service to these settings (program, arguments,
  // start, description, restart) without unregistering it: on Windows a
  // service that some program holds open can't be made again once deleted.
  // Without one the error's text holds "not installed".
  virtual Result<void> update() = 0;
  // Unregisters the service; without one the error's text holds "not
  // installed". On Windows, where some program still holds it open, the
  // service is only marked for deletion: the error's text then holds
  // "marked for deletion".
  virtual Result<void> uninstall() = 0;
};

// The program may be null for a handle that only installs, starts or stops.
Result<std::unique_ptr<Service>> newService(const ServiceSettings& settings, ServiceProgram* program);

// The folder the product's installer put the programs in: on Windows the
// install location of its "Apps & features" entry (HKLM, written only by an
// administrator), when that is an existing folder; empty elsewhere.
std::filesystem::path installerFolder();

}  // namespace tv::platform
