#include "shared/records.h"

namespace tv {
namespace {

template <class T>
OJson listOf(const List<T>& list) {
  return listJson(list, [](const T& e) { return OJson(toJson(e)); });
}

OJson listOf(const List<int64_t>& list) {
  return listJson(list, [](int64_t e) { return OJson(e); });
}

OJson listOf(const List<std::string>& list) {
  return listJson(list, [](const std::string& e) { return OJson(e); });
}

}  // namespace

OJson toJson(const Machine& m) {
  OJson j = OJson::object();
  j["name"] = m.Name;
  j["role"] = m.Role;
  j["online"] = m.Online;
  j["ip"] = m.IP;
  j["os"] = m.OS;
  j["joined"] = m.Joined;
  j["paused"] = m.Paused;
  j["you"] = m.You;
  return j;
}

OJson toJson(const Config& c) {
  OJson j = OJson::object();
  j["ports"] = listOf(c.Ports);
  j["backupPaths"] = listOf(c.BackupPaths);
  j["serverAddress"] = c.ServerAddress;
  j["serverName"] = c.ServerName;
  j["serverOnline"] = c.ServerOnline;
  j["machines"] = listOf(c.Machines);
  return j;
}

OJson toJson(const Forward& f) {
  OJson j = OJson::object();
  j["listen"] = f.Listen;
  j["target"] = f.Target;
  if (!f.Refused.empty()) j["refused"] = f.Refused;
  return j;
}

OJson toJson(const Check& c) {
  OJson j = OJson::object();
  j["name"] = c.Name;
  j["ok"] = c.OK;
  if (!c.Info.empty()) j["info"] = c.Info;
  return j;
}

OJson toJson(const Status& s) {
  OJson j = OJson::object();
  j["phase"] = s.Phase;
  if (!s.Message.empty()) j["message"] = s.Message;
  if (!s.IP.empty()) j["ip"] = s.IP;
  if (s.ServerReachable) j["serverReachable"] = *s.ServerReachable;
  j["lastHeartbeat"] = formatRFC3339(s.LastHeartbeat);
  if (s.Forwards && !s.Forwards->empty()) j["forwards"] = listOf(s.Forwards);
  if (s.Checks && !s.Checks->empty()) j["checks"] = listOf(s.Checks);
  j["setupRunning"] = s.SetupRunning;
  return j;
}

OJson toJson(const MemberView& v) {
  OJson j = OJson::object();
  j["id"] = v.ID;
  j["businessId"] = v.BusinessID;
  j["businessName"] = v.BusinessName;
  j["siteName"] = v.SiteName;
  j["role"] = v.Role;
  j["hostname"] = v.Hostname;
  j["portalUrl"] = v.PortalURL;
  j["joinedAt"] = formatRFC3339(v.JoinedAt);
  j["config"] = toJson(v.Config);
  if (!v.LocalHost.empty()) j["localHost"] = v.LocalHost;
  if (!v.RDPAddress.empty()) j["rdpAddress"] = v.RDPAddress;
  j["paused"] = v.Paused;
  j["status"] = toJson(v.Status);
  return j;
}

OJson toJson(const StatusResponse& r) {
  OJson j = OJson::object();
  j["version"] = r.Version;
  j["os"] = r.OS;
  j["deviceName"] = r.DeviceName;
  j["defaultPortal"] = r.DefaultPortal;
  OJson list = OJson::array();
  for (const auto& m : r.Memberships) list.push_back(toJson(m));
  j["memberships"] = std::move(list);
  if (!r.Joining.empty()) j["joining"] = r.Joining;
  return j;
}

Result<void> readValue(const Json& j, Machine& m) {
  return JsonIn(j)
      .get("name", m.Name)
      .get("role", m.Role)
      .get("online", m.Online)
      .get("ip", m.IP)
      .get("os", m.OS)
      .get("joined", m.Joined)
      .get("paused", m.Paused)
      .get("you", m.You)
      .result();
}

Result<void> readValue(const Json& j, Config& c) {
  return JsonIn(j)
      .get("ports", c.Ports)
      .get("backupPaths", c.BackupPaths)
      .get("serverAddress", c.ServerAddress)
      .get("serverName", c.ServerName)
      .get("serverOnline", c.ServerOnline)
      .get("machines", c.Machines)
      .result();
}

Result<void> readValue(const Json& j, Forward& f) {
  return JsonIn(j).get("listen", f.Listen).get("target", f.Target).get("refused", f.Refused).result();
}

Result<void> readValue(const Json& j, Check& c) {
  return JsonIn(j).get("name", c.Name).get("ok", c.OK).get("info", c.Info).result();
}

Result<void> readValue(const Json& j, Status& s) {
  return JsonIn(j)
      .get("phase", s.Phase)
      .get("message", s.Message)
      .get("ip", s.IP)
      .get("serverReachable", s.ServerReachable)
      .get("lastHeartbeat", s.LastHeartbeat)
      .get("forwards", s.Forwards)
      .get("checks", s.Checks)
      .get("setupRunning", s.SetupRunning)
      .result();
}

Result<void> readValue(const Json& j, MemberView& v) {
  return JsonIn(j)
      .get("id", v.ID)
      .get("businessId", v.BusinessID)
      .get("businessName", v.BusinessName)
      .get("siteName", v.SiteName)
      .get("role", v.Role)
      .get("hostname", v.Hostname)
      .get("portalUrl", v.PortalURL)
      .get("joinedAt", v.JoinedAt)
      .get("config", v.Config)
      .get("localHost", v.LocalHost)
      .get("rdpAddress", v.RDPAddress)
      .get("paused", v.Paused)
      .get("status", v.Status)
      .result();
}

Result<void> readValue(const Json& j, StatusResponse& r) {
  List<MemberView> members;
  TV_CHECK(JsonIn(j)
               .get("version", r.Version)
               .get("os", r.OS)
               .get("deviceName", r.DeviceName)
               .get("defaultPortal", r.DefaultPortal)
               .get("memberships", members)
               .get("joining", r.Joining)
               .result());
  r.Memberships = members ? std::move(*members) : std::vector<MemberView>{};
  return {};
}

}  // namespace tv
