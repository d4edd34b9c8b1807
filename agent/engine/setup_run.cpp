// The setup step of a membership's role, one run at a time.
#include "agent/engine/engine.h"
#include "agent/setup/server_setup.h"
#include "agent/setup/shortcuts.h"
#include "base/format.h"

namespace tv {

void Engine::RerunSetup(std::string_view id) {
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu_);
    if (st_.Memberships) {
      for (const auto& m : *st_.Memberships) {
        if (id.empty() || m->ID == id) ids.push_back(m->ID);
      }
    }
  }
  for (auto& one : ids) startSetup(life_.ctx, one);
}

void Engine::startSetup(const Context& ctx, const std::string& id) {
  tasks_.go([this, ctx, id] { runSetup(ctx, id); });
}

void Engine::runSetup(const Context& ctx, const std::string& id) {
  std::shared_ptr<runner> r;
  Membership m;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    const Membership* found = st_.find(id);
    if (it == runs_.end() || !found) return;
    r = it->second;
    if (r->status.SetupRunning) {
      // The run under way may have read an older configuration: one more
      // follows it (however often this is asked meanwhile).
      r->setupAgain = true;
      return;
    }
    m = *found;
    r->status.SetupRunning = true;
  }

  for (;;) {
    Result<List<Check>> result =
        m.Role == "server" ? setupServer(ctx, m) : setupBranch(m, logf_, otherShortcuts(id));
    List<Check> checks;
    if (result) {
      checks = std::move(*result);
    } else {
      checks = std::vector<Check>{Check{.Name = "Setup", .OK = false, .Info = result.error().text()}};
      logf_("[%s] setup: %v", id, result.error());
    }
    std::lock_guard lock(mu_);
    r->status.Checks = std::move(checks);
    const Membership* now = st_.find(id);
    if (!r->setupAgain || !now || ctx.done()) {
      r->setupAgain = false;
      r->status.SetupRunning = false;
      return;
    }
    r->setupAgain = false;
    m = *now;  // the newest configuration
  }
}

std::set<std::string> Engine::otherShortcuts(const std::string& id) {
  std::lock_guard lock(mu_.uncounted());  // reading changes nothing
  std::set<std::string> names;
  if (!st_.Memberships) return names;
  for (const auto& m : *st_.Memberships) {
    if (m->ID == id || m->Role != "branch") continue;
    for (auto& [name, body] : branchShortcutNames(*m)) names.insert(name);
  }
  return names;
}

Result<List<Check>> Engine::setupServer(const Context& ctx, const Membership& m) {
  SetupOptions o = opts_.setup;
  if (o.dataDir.empty()) o.dataDir = dir_;
  return tv::setupServer(ctx, m, logf_, o);
}

}  // namespace tv
