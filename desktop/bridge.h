// The one object through which the window's page, the tray and start-up reach
// the agent's state and act on it. Methods in upper camel case are the page's
// (a result or an error, shown to the user as it is); the others are for the
// rest of the app. Every method may be called from any task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "desktop/facilities.h"
#include "desktop/service_client.h"
#include "desktop/snapshot.h"

namespace tv::desktop {

struct BridgeOptions {
  std::string appVersion;  // empty: the build's version
  std::string platform;    // empty: this system's name in lower case
  ServiceClientOptions service;
  Duration updateTimeout = std::chrono::seconds(15);
  size_t updateMaxBody = 64 * 1024;
  // Where a Remote Desktop client can be had, for systems without one.
  std::string remoteClientPage;  // empty: the build's setting
  Facilities system = systemFacilities();
};

class Bridge {
 public:
  using Listener = std::function<void(const Snapshot&)>;

  explicit Bridge(BridgeOptions opts = {});

  // Called with each changed snapshot, outside the lock, in the order the
  // snapshots were stored. Set once, before refreshing starts.
  void setListener(Listener listener);

  // --- Callable from the page.
  // A refresh: the fresh snapshot, pushed when it changed.
  Snapshot State();
  // Switches a membership on or off, then refreshes whatever the outcome.
  Result<void> SetOn(const std::string& id, bool on);
  Result<void> RunSetup(const std::string& id);
  // The administrator steps: each runs the agent's "admin" command elevated.
  Result<Membership> Join(const std::string& businessID, const std::string& code, const std::string& deviceName);
  Result<void> Leave(const std::string& id);
  Result<void> RepairService();
  // The host name without one trailing ".local"; empty when it can't be read.
  std::string DeviceName();
  // Opening things.
  Result<void> OpenServer(const std::string& id);
  Result<void> OpenPortal(const std::string& id);
  Result<void> GetRemoteClient();
  // Launch at login and updates.
  bool LaunchAtLogin();
  Result<void> SetLaunchAtLogin(bool on);
  Result<void> DownloadUpdate();

  // --- For the rest of the app.
  Snapshot snapshot();
  Snapshot refresh();
  // The snapshot of the most recent stored refresh (empty before the first).
  Snapshot lastSnapshot();
  void setBusy(std::string marker);
  Result<Membership> membership(const std::string& id);
  Result<void> serviceRequest(std::string_view method, std::string_view path, const Json* body, Json* answer);
  Result<ServiceStatus> fetchServiceStatus();
  // One elevated run of the agent's "admin" command with the step's
  // arguments: the last line of its result on success.
  Result<std::string> runAdmin(const std::string& reason, const std::vector<std::string>& args);
  std::filesystem::path agentPath() const;
  // One update check; the offer is replaced only by a completed check.
  void checkForUpdate();
  // True once per user account: the first time it is asked.
  bool firstRun();

  const std::string& appVersion() const { return appVersion_; }

 private:
  // A snapshot with the order in which its marker and offer were read.
  Snapshot build(uint64_t* order);

  BridgeOptions opts_;
  std::string appVersion_;
  std::string platform_;
  ServiceClient service_;

  std::mutex mu_;  // guards the fields below; never held across a request
  Snapshot last_;
  std::string lastJSON_;
  uint64_t lastOrder_ = 0;
  uint64_t nextOrder_ = 0;
  std::string busy_;
  std::optional<Update> update_;
  Listener listener_;

  // Held while a stored snapshot is handed to the listener, so that pushes
  // keep the order in which their snapshots were stored.
  std::mutex pushMu_;
};

// The device code as the portal wants it: upper case, only A-Z and 0-9, and
// with exactly 8 of them a hyphen after the fourth.
std::string normaliseCode(std::string_view typed);

// The outcome of an administrator step from its result file's content: the
// bytes of the last line when it says "ok", else the step's error.
Result<std::string> parseResult(std::string_view content);
Result<std::string> readResult(const std::filesystem::path& file);

// A host name without one trailing ".local".
std::string deviceNameFrom(std::string host);

// The candidate version is newer than the current one: "v" dropped, the first
// three dot-separated numbers compared.
bool newerVersion(std::string_view candidate, std::string_view current);

// The connection file that opens a branch's main server. Refused unless the
// membership's Remote Desktop address is "host:port" on this computer (host a
// plain dotted IPv4 address in 127.0.0.0/8, port 1 to 65535), and when any of
// its settings holds a control character.
struct RdpFile {
  std::string serverName;
  std::string content;
};
Result<RdpFile> rdpFile(const Membership& m);

}  // namespace tv::desktop
