// Joining a business and leaving it.
#include <system_error>

#include "agent/engine/engine.h"
#include "agent/portal/portal.h"
#include "agent/setup/shortcuts.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "shared/safe_name.h"
#include "build_config.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

std::string fullMessage() {
  return sprintf("this device is already part of %d businesses, the most it can be; leave one first", kLastSlot + 1);
}

}  // namespace

Result<MemberView> Engine::Join(const Context& ctx, std::string_view portalAddress, std::string_view businessIDText,
                                std::string_view codeText, std::string_view deviceName) {
  std::string portal(trimSpace(portalAddress));
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  if (!portal.starts_with("https://")) return fail("the portal address must start with https://");
  std::string businessID(trimSpace(businessIDText));

  {
    std::lock_guard lock(mu_);
    if (st_.Memberships) {
      for (const auto& m : *st_.Memberships) {
        if (equalFold(m->BusinessID, businessID) && equalFold(m->PortalURL, portal)) {
          return fail(sprintf("this device is already part of %s. Leave it there first to join with a different code",
                              m->BusinessName));
        }
      }
    }
    if (st_.freeSlot() > kLastSlot) return fail(fullMessage());
  }

  std::string code(trimSpace(codeText));
  auto answer = opts_.portal->joinPortal(ctx, portal, businessID, code, deviceName, "windows", build::kVersion);
  if (!answer) return fail(answer.error());

  auto m = std::make_shared<Membership>();
  {
    std::unique_lock lock(mu_);
    if (answer->Role == "server" && st_.Memberships) {
      for (const auto& other : *st_.Memberships) {
        if (other->Role == "server") {
          return fail(sprintf("this PC is already the main server of %s; one PC can be the main server of one business",
                              other->BusinessName));
        }
      }
    }
    m->ID = membershipID(answer->BusinessID, answer->SiteID);
    m->PortalURL = portal;
    m->BusinessID = answer->BusinessID;
    m->BusinessName = answer->BusinessName;
    m->SiteID = answer->SiteID;
    m->SiteName = answer->SiteName;
    m->Role = answer->Role;
    m->Hostname = answer->Hostname;
    m->AgentSecret = answer->AgentSecret;
    m->LoginServer = answer->LoginServer;
    m->AuthKey = answer->AuthKey;
    m->Config = answer->Config;
    m->JoinedAt = Time::fromSys(opts_.clock->now());

    if (st_.find(m->ID)) {
      lock.unlock();
      stop(m->ID);
      lock.lock();
    }
    // The slot is chosen here, under the lock that saves it: another join may
    // have taken the last free one while the portal answered.
    std::optional<int64_t> oldSlot;
    if (st_.Memberships) {
      std::erase_if(*st_.Memberships, [&](const std::shared_ptr<Membership>& x) {
        if (x->ID != m->ID) return false;
        oldSlot = x->Slot;
        return true;
      });
    }
    m->Slot = oldSlot ? *oldSlot : st_.freeSlot();
    if (m->Slot > kLastSlot) {
      lock.unlock();
      // The portal counts this device as joined: it is told otherwise.
      auto [pctx, cancel] = withTimeout(ctx, opts_.leavePortalTimeout, *opts_.clock);
      CancelGuard guard(cancel);
      if (auto told = opts_.portal->leavePortal(pctx, portal, answer->SiteID, answer->AgentSecret); !told) {
        logf_("[%s] telling the portal: %v", m->ID, told.error());
      }
      return fail(fullMessage());
    }
    if (!st_.Memberships) st_.Memberships.emplace();
    st_.Memberships->push_back(m);
    if (auto saved = store_.Save(st_); !saved) return fail(errorf("saving state: %w", saved.error()));
  }

  std::error_code ec;
  fs::remove_all(dir_ / "nodes" / pathFromUtf8(m->ID), ec);
  logf_("joined %s as %s (%s)", answer->BusinessName, answer->SiteName, answer->Role);
  launch(m->ID);

  for (auto& v : Snapshot()) {
    if (v.ID == m->ID) return v;
  }
  return MemberView{};
}

Result<void> Engine::Leave(const Context& ctx, std::string_view id) { return leave(ctx, std::string(id), nullptr); }

Result<void> Engine::leave(const Context& ctx, const std::string& id, std::shared_ptr<overlay::Node> handed) {
  auto m = membership(id);
  if (!m) {
    if (handed) handed->close();
    return fail("this device isn't part of that business");
  }

  std::shared_ptr<overlay::Node> node = handed;
  if (!node) {
    std::lock_guard lock(mu_);
    if (auto it = runs_.find(id); it != runs_.end()) node = it->second->srv;
  }

  {
    auto [pctx, cancel] = withTimeout(ctx, opts_.leavePortalTimeout, *opts_.clock);
    CancelGuard guard(cancel);
    if (auto told = opts_.portal->leavePortal(pctx, m->PortalURL, m->SiteID, m->AgentSecret); !told) {
      logf_("[%s] telling the portal: %v", id, told.error());
    }
  }
  if (node) {
    auto [lctx, cancel] = withTimeout(ctx, opts_.logoutTimeout, *opts_.clock);
    CancelGuard guard(cancel);
    (void)node->logout(lctx);
  }
  node.reset();

  stop(id);
  if (handed) handed->close();  // a runner that ended on removal left its node to this leave
  if (m->Role == "branch") removeBranchShortcuts(*m, logf_, otherShortcuts(id));
  std::error_code ec;
  fs::remove_all(dir_ / "nodes" / pathFromUtf8(id), ec);

  Result<void> saved;
  std::vector<std::string> sameName;  // branches whose shortcuts share this business's name part
  {
    std::lock_guard lock(mu_);
    if (st_.Memberships) {
      std::erase_if(*st_.Memberships, [&](const std::shared_ptr<Membership>& x) { return x->ID == id; });
      for (const auto& x : *st_.Memberships) {
        if (m->Role == "branch" && x->Role == "branch" && safeName(x->BusinessName) == safeName(m->BusinessName)) {
          sameName.push_back(x->ID);
        }
      }
    }
    saved = store_.Save(st_);
  }
  // A shortcut both wrote under one name may hold this membership's address.
  for (const auto& other : sameName) startSetup(life_.ctx, other);
  logf_("left %s", m->BusinessName);
  return saved;
}

}  // namespace tv
