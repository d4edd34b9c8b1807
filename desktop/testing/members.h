// Memberships and status answers for the desktop app's tests.
#pragma once

#include <string>
#include <vector>

#include "desktop/facilities.h"
#include "desktop/snapshot.h"

namespace tv::desktop::testing {

// A switched-on branch, online, whose main server "Front PC" is online.
inline Membership branch(std::string id = "m1", std::string business = "Corner Shop") {
  Membership m;
  m.ID = std::move(id);
  m.BusinessID = "CORNER";
  m.BusinessName = std::move(business);
  m.SiteName = "Till";
  m.Role = "branch";
  m.PortalURL = "https://portal.example";
  m.Config.ServerAddress = "100.64.0.1";
  m.Config.ServerName = "Front PC";
  m.Config.ServerOnline = true;
  // LocalHost and RDPAddress are the two fields server() clears.
  m.LocalHost = "127.0.0.2";
  m.RDPAddress = "127.0.0.2:13389";
  m.Status.Phase = "online";
  return m;
}

// A server membership: branch's values with role server and neither a local host nor a remote
// desktop address.
inline Membership server(std::string id = "s1", std::string business = "Corner Shop") {
  Membership m = branch(std::move(id), std::move(business));
  m.Role = "server";
  m.LocalHost.clear();
  m.RDPAddress.clear();
  return m;
}

// The JSON text of a status answer: fixed device fields, the given memberships and version,
// serialized by the shared records' toJson.
inline std::string statusBody(const std::vector<Membership>& members, std::string version = "0.2.1") {
  ServiceStatus st;
  st.Version = std::move(version);
  st.OS = "Windows";
  st.DeviceName = "SHOP-PC";
  st.DefaultPortal = "https://portal.example";
  st.Memberships = members;
  return dumpJson(::tv::toJson(st), false);
}

// Facilities that touch nothing of the system: every action fails until a
// test gives it something to do.
inline Facilities inertFacilities() {
  // Not every member fails: the remote client counts as available, launch at login reads false,
  // setting it succeeds, the host name is fixed and the agent path is empty; the actions and both
  // folders fail with a message naming what the test lacks.
  Facilities f;
  f.runAsAdmin = [](const auto&, const auto&) -> Result<void> { return fail("no elevation in this test"); };
  f.openURL = [](const std::string&) -> Result<void> { return fail("no browser in this test"); };
  f.openRemoteDesktop = [](const auto&) -> Result<void> { return fail("no client in this test"); };
  f.remoteClientAvailable = [] { return true; };
  f.configDir = []() -> Result<std::filesystem::path> { return fail("no configuration folder in this test"); };
  f.scratchDir = []() -> Result<std::filesystem::path> { return fail("no scratch folder in this test"); };
  f.launchAtLogin = []() -> Result<bool> { return false; };
  f.setLaunchAtLogin = [](bool) -> Result<void> { return {}; };
  f.hostName = [] { return std::string("shop-pc.local"); };
  f.agentPath = [] { return std::filesystem::path(); };
  return f;
}

}  // namespace tv::desktop::testing
