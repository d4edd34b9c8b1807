#include <algorithm>

#include "agent/engine/engine.h"

namespace tv {

std::vector<MemberView> Engine::Snapshot() {
  std::lock_guard lock(mu_.uncounted());  // reading changes nothing
  std::vector<MemberView> out;
  if (!st_.Memberships) return out;
  out.reserve(st_.Memberships->size());
  for (const auto& m : *st_.Memberships) {
    MemberView v;
    v.ID = m->ID;
    v.BusinessID = m->BusinessID;
    v.BusinessName = m->BusinessName;
    v.SiteName = m->SiteName;
    v.Role = m->Role;
    v.Hostname = m->Hostname;
    v.PortalURL = m->PortalURL;
    v.JoinedAt = m->JoinedAt;
    v.Paused = m->Paused;
    v.Config = m->Config;
    v.Config.BackupPaths.reset();  // backup folders stay inside the agent
    if (m->Role == "branch") {
      v.LocalHost = loopbackAddress(m->Slot);
      v.RDPAddress = v.LocalHost + ":13389";
    }
    if (auto it = runs_.find(m->ID); it != runs_.end()) {
      v.Status = it->second->status;
    } else {
      v.Status = Status{.Phase = "starting", .Message = "Stopped"};
    }
    out.push_back(std::move(v));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const MemberView& a, const MemberView& b) { return a.JoinedAt < b.JoinedAt; });
  return out;
}

}  // namespace tv
