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

// Tells the portal that the device left a site, giving it the leave's time
// limit. A failure is only logged: the device goes either way.
void tellPortalLeft(const Context& ctx, const EngineOptions& o, const Logf& logf, const std::string& id,
                    const std::string& portal, int64_t siteID, const std::string& secret) {
  auto [pctx, cancel] = withTimeout(ctx, o.leavePortalTimeout, *o.clock);
  CancelGuard guard(cancel);
  if (auto told = o.portal->leavePortal(pctx, portal, siteID, secret); !told) {
    logf("[%s] telling the portal: %v", id, told.error());
  }
}

}  // namespace

Result<MemberView> Engine::Join(const Context& ctx, std::string_view portalAddress, std::string_view businessIDText,
                                std::string_view codeText, std::string_view deviceName) {
  std::string portal(trimSpace(portalAddress));
  while (!portal.empty() && portal.back() == '/') portal.pop_back();
  if (!portal.starts_with("https://")) return fail("the portal address must start with https://");
  std::string businessID(trimSpace(businessIDText));

  portal::JoinRequest req{.BusinessID = businessID,
                          .Code = std::string(trimSpace(codeText)),
                          .DeviceName = std::string(deviceName),
                          .OS = "windows",
                          .Version = std::string(build::kVersion)};
  {
    std::lock_guard lock(mu_);
    if (st_.Memberships) {
      for (const auto& m : *st_.Memberships) {
        if (equalFold(m->BusinessID, businessID) && equalFold(m->PortalURL, portal)) {
          return fail(sprintf("this device is already part of %s. Leave it there first to join with a different code",
                              m->BusinessName));
        }
      }
      // Only a business of the same portal is named: another portal can't
      // judge it, and is not told which businesses this PC belongs to.
      for (const auto& m : *st_.Memberships) {
        if (m->Role == "server" && equalFold(m->PortalURL, portal)) {
          req.MainServer = portal::MainServerOf{.BusinessID = m->BusinessID, .BusinessName = m->BusinessName};
          break;
        }
      }
    }
    if (st_.freeSlot() > kLastSlot) return fail(fullMessage());
  }

  auto answer = opts_.portal->sendJoin(ctx, portal, req);
  if (!answer) return fail(answer.error());

  auto kept = keepJoined(portal, *answer);
  if (!kept) {
    // The portal counts this device in from its answer on: it is told
    // otherwise, also when the caller has given up waiting meanwhile.
    if (answer->SiteID != 0) {
      tellPortalLeft(life_.ctx, opts_, logf_, membershipID(answer->BusinessID, answer->SiteID), portal,
                     answer->SiteID, answer->AgentSecret);
    }
    return fail(kept.error());
  }
  auto m = *kept;

  std::error_code ec;
  fs::remove_all(dir_ / "nodes" / pathFromUtf8(m->ID), ec);
  logf_("joined %s as %s (%s)", answer->BusinessName, answer->SiteName, answer->Role);
  launch(m->ID);

  for (auto& v : Snapshot()) {
    if (v.ID == m->ID) return v;
  }
  return MemberView{};
}

Result<std::shared_ptr<Membership>> Engine::keepJoined(const std::string& portal,
                                                       const portal::JoinResponse& answer) {
  TV_CHECK(portal::checkComplete(answer));
  auto m = std::make_shared<Membership>();
  m->ID = membershipID(answer.BusinessID, answer.SiteID);
  m->PortalURL = portal;
  m->BusinessID = answer.BusinessID;
  m->BusinessName = answer.BusinessName;
  m->SiteID = answer.SiteID;
  m->SiteName = answer.SiteName;
  m->Role = answer.Role;
  m->Hostname = answer.Hostname;
  m->AgentSecret = answer.AgentSecret;
  m->LoginServer = answer.LoginServer;
  m->AuthKey = answer.AuthKey;
  m->Config = answer.Config;
  m->JoinedAt = Time::fromSys(opts_.clock->now());

  std::unique_lock lock(mu_);
  // A portal that doesn't know mainServerOf (or another portal) may give the
  // main server of one business the role in another. The membership of the
  // same site, which this one replaces, is no conflict.
  if (m->Role == "server" && st_.Memberships) {
    for (const auto& other : *st_.Memberships) {
      if (other->Role == "server" && other->ID != m->ID) {
        return fail(sprintf("this PC is already the main server of %s; one PC can be the main server of one business",
                            other->BusinessName));
      }
    }
  }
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
  if (m->Slot > kLastSlot) return fail(fullMessage());
  if (!st_.Memberships) st_.Memberships.emplace();
  st_.Memberships->push_back(m);
  if (auto saved = store_.Save(st_); !saved) {
    // Not kept: the portal is told the device left, and a membership of the
    // same site it replaced is gone there with it.
    st_.Memberships->pop_back();
    return fail(errorf("saving state: %w", saved.error()));
  }
  return m;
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

  tellPortalLeft(ctx, opts_, logf_, id, m->PortalURL, m->SiteID, m->AgentSecret);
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
