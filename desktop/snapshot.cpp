/*
 * Builds the JSON the window and tray receive from a snapshot, leaving out empty or absent parts,
 * and reads the agent's status answer; each membership's backup paths are dropped both when read
 * and when written.
 */
#include "desktop/snapshot.h"

namespace tv::desktop {

OJson toJson(const Update& u) {
  OJson j = OJson::object();
  j["version"] = u.Version;
  j["url"] = u.URL;
  return j;
}

OJson serviceJson(const ServiceStatus& st) {
  OJson j = ::tv::toJson(st);
  for (auto& m : j["memberships"]) m["config"].erase("backupPaths");
  return j;
}

OJson toJson(const Snapshot& s) {
  OJson j = OJson::object();
  j["appVersion"] = s.AppVersion;
  j["platform"] = s.Platform;
  j["serviceRunning"] = s.ServiceRunning;
  if (!s.ServiceProblem.empty()) j["serviceProblem"] = s.ServiceProblem;
  j["serviceVersion"] = s.ServiceVersion;
  j["serviceOutdated"] = s.ServiceOutdated;
  if (!s.Busy.empty()) j["busy"] = s.Busy;
  if (s.Service) j["service"] = serviceJson(*s.Service);
  j["remoteClient"] = s.RemoteClient;
  if (s.Update) j["update"] = toJson(*s.Update);
  if (s.LaunchAtLogin) j["launchAtLogin"] = *s.LaunchAtLogin;
  return j;
}

Result<ServiceStatus> readServiceStatus(const Json& j) {
  // An array answer, for example, fails with "want an object, got array".
  if (!j.is_object()) return fail(std::string("want an object, got ") + j.type_name());
  ServiceStatus st;
  TV_CHECK(readValue(j, st));
  for (auto& m : st.Memberships) m.Config.BackupPaths.reset();
  return st;
}

// Any difference counts: app 0.2.1 with agent 0.2.0 or 0.3.0 is outdated; an app version of "dev"
// never is.
bool serviceOutdated(std::string_view appVersion, std::string_view agentVersion) {
  return appVersion != "dev" && agentVersion != appVersion;
}

}  // namespace tv::desktop
