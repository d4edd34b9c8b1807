// One heartbeat: report to the portal, test the way to the main server, and
// take in the configuration the portal answers with.
#include "agent/engine/engine.h"
#include "agent/portal/portal.h"
#include "build_config.h"
#include "platform/host.h"
#include "platform/socket.h"

namespace tv {
namespace {

// Runs one heartbeat for a runner. It refreshes the main server's allowed ports, probes a branch's
// main server through the runner's node, reports to the portal, and compares the answered
// configuration with the stored one. Changes are saved under the engine mutex. A port or address
// change remakes the forwards, and a backup path, address or name change starts a setup run. It
// returns true only when the portal answers 410 or says the device left; every other path returns
// false.
template <class T>
bool sameList(const List<T>& a, const List<T>& b) {
  // A list never filled and an empty one say the same.
  static const std::vector<T> none;
  return (a ? *a : none) == (b ? *b : none);
}

// Ports, backup paths, server address and name always count; withMachines adds the online flag and
// machine list, so a change to only those two is saved but starts no work.
bool sameConfig(const Config& a, const Config& b, bool withMachines) {
  if (!sameList(a.Ports, b.Ports) || !sameList(a.BackupPaths, b.BackupPaths) || a.ServerAddress != b.ServerAddress ||
      a.ServerName != b.ServerName) {
    return false;
  }
  if (!withMachines) return true;
  return a.ServerOnline == b.ServerOnline && sameList(a.Machines, b.Machines);
}

}  // namespace

bool Engine::heartbeat(const Context& ctx, runner& r) {
  auto m = membership(r.id);
  if (!m) return false;
  refreshServerPorts(ctx, r, *m);
  if (!opts_.portal) return false;  // an engine made without a portal (tests) sends nothing
  std::shared_ptr<overlay::Node> node;
  Status st;
  {
    // Copies the node and status under the lock, so the probe and the portal request run without
    // holding it.
    std::lock_guard lock(mu_);
    node = r.srv;
    st = r.status;
  }

  // Can this branch reach the main server? Only the first port is tried.
  std::optional<bool> reachable;
  const auto& ports = m->Config.Ports;
  // Main servers, runners without a node, and configurations with no server address or no ports
  // leave reachable empty, so the beat omits serverReachable.
  if (m->Role == "branch" && node && !m->Config.ServerAddress.empty() && ports && !ports->empty()) {
    int64_t port = ports->front();
    bool ok = false;
    // A port outside 1..65535 counts as unreachable without any dial.
    if (port >= 1 && port <= 65535) {
      auto [pctx, cancel] = withTimeout(ctx, opts_.probeTimeout, *opts_.clock);
      CancelGuard guard(cancel);
      auto conn = node->dial(pctx, m->Config.ServerAddress, static_cast<uint16_t>(port));
      if (conn) {
        ok = true;
        platform::closeSocket(*conn);
      }
    }
    reachable = ok;
  }
  node.reset();

  portal::HeartbeatRequest req;
  req.SiteID = m->SiteID;
  req.Secret = m->AgentSecret;
  req.IP = st.IP;
  req.Version = std::string(build::kVersion);
  req.OS = "windows";
  req.Online = st.Phase == "online";
  req.Paused = m->Paused;
  req.ServerReachable = reachable;
  req.Checks = st.Checks;

  Result<portal::HeartbeatResponse> answer;
  {
    auto [hctx, cancel] = withTimeout(ctx, opts_.heartbeatTimeout, *opts_.clock);
    CancelGuard guard(cancel);
    answer = opts_.portal->sendHeartbeat(hctx, m->PortalURL, req);
  }
  // Reachability is recorded even when the portal request fails.
  setStatus(r, [&](Status& s) { s.ServerReachable = reachable; });
  if (!answer) {
    if (portal::portalStatus(answer.error()) == 410) {
      logf_("[%s] the portal removed this device", r.id);
      return true;
    }
    logf_("[%s] heartbeat: %v", r.id, answer.error());
    return false;
  }

  SysTime now = opts_.clock->now();
  auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  Time beat = Time::fromSys(now, platform::localOffsetMinutes(secs));
  setStatus(r, [&](Status& s) { s.LastHeartbeat = beat; });
  if (answer->Left) return true;
  // Compared with the membership read at the start; the stored copy is read again under the lock,
  // since it may have gone meanwhile.
  if (sameConfig(answer->Config, m->Config, true)) return false;

  Config old;
  Membership updated;
  {
    std::lock_guard lock(mu_);
    Membership* cur = st_.find(r.id);
    if (!cur) return false;
    old = cur->Config;
    cur->Config = answer->Config;
    (void)store_.Save(st_);  // a failure leaves the change for the next save
    updated = *cur;
  }
  const Config& next = updated.Config;
  // A paused membership keeps the saved change but gets no forwards or setup run.
  if (sameConfig(old, next, false) || m->Paused) return false;

  logf_("[%s] configuration updated by the portal", r.id);
  // A name change alone runs setup but leaves the forwards as they are.
  if (!sameList(old.Ports, next.Ports) || old.ServerAddress != next.ServerAddress) {
    if (auto fw = applyForwards(ctx, r, updated); !fw) logf_("[%s] forwards: %v", r.id, fw.error());
  }
  if (!sameList(old.BackupPaths, next.BackupPaths) || old.ServerAddress != next.ServerAddress ||
      old.ServerName != next.ServerName) {
    startSetup(ctx, r.id);
  }
  return false;
}

}  // namespace tv
