#include "agent/engine/state.h"

#include <set>

#include "base/format.h"

namespace tv {

int64_t State::freeSlot() const {
  std::set<int64_t> used;
  if (Memberships) {
    for (const auto& m : *Memberships) used.insert(m->Slot);
  }
  int64_t slot = 0;
  while (used.count(slot)) ++slot;
  return slot;
}

Membership* State::find(std::string_view id) const {
  if (!Memberships) return nullptr;
  for (const auto& m : *Memberships) {
    if (m->ID == id) return m.get();
  }
  return nullptr;
}

std::string membershipID(std::string_view businessID, int64_t siteID) {
  std::string out;
  for (size_t i = 0; i < businessID.size();) {
    unsigned char c = static_cast<unsigned char>(businessID[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      out += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += '-';
    }
    // A character counts once, however many bytes its encoding takes; a byte
    // that starts no valid sequence counts on its own.
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0) len = 2;
    else if (c >= 0xE0 && c < 0xF0) len = 3;
    else if (c >= 0xF0 && c < 0xF8) len = 4;
    size_t n = 1;
    while (n < len && i + n < businessID.size() &&
           (static_cast<unsigned char>(businessID[i + n]) & 0xC0) == 0x80) {
      ++n;
    }
    i += n == len ? len : 1;
  }
  if (out.empty()) out = "business";
  return sprintf("%s-%d", out, siteID);
}

std::string loopbackAddress(int64_t slot) {
  if (slot < 0) slot = 0;
  return sprintf("127.0.0.%d", slot + 2);
}

OJson toJson(const Membership& m) {
  OJson j = OJson::object();
  j["id"] = m.ID;
  j["slot"] = m.Slot;
  j["portalUrl"] = m.PortalURL;
  j["businessId"] = m.BusinessID;
  j["businessName"] = m.BusinessName;
  j["siteId"] = m.SiteID;
  j["siteName"] = m.SiteName;
  j["role"] = m.Role;
  j["hostname"] = m.Hostname;
  j["agentSecret"] = m.AgentSecret;
  j["loginServer"] = m.LoginServer;
  if (!m.AuthKey.empty()) j["authKey"] = m.AuthKey;
  j["config"] = toJson(m.Config);
  j["joinedAt"] = formatRFC3339(m.JoinedAt);
  if (m.Paused) j["paused"] = true;
  return j;
}

OJson toJson(const State& s) {
  OJson j = OJson::object();
  j["version"] = s.Version;
  j["memberships"] = listJson(s.Memberships, [](const std::shared_ptr<Membership>& m) {
    return m ? toJson(*m) : OJson(nullptr);
  });
  return j;
}

Result<void> readValue(const Json& j, Membership& m) {
  return JsonIn(j)
      .get("id", m.ID)
      .get("slot", m.Slot)
      .get("portalUrl", m.PortalURL)
      .get("businessId", m.BusinessID)
      .get("businessName", m.BusinessName)
      .get("siteId", m.SiteID)
      .get("siteName", m.SiteName)
      .get("role", m.Role)
      .get("hostname", m.Hostname)
      .get("agentSecret", m.AgentSecret)
      .get("loginServer", m.LoginServer)
      .get("authKey", m.AuthKey)
      .get("config", m.Config)
      .get("joinedAt", m.JoinedAt)
      .get("paused", m.Paused)
      .result();
}

Result<void> readValue(const Json& j, State& s) {
  List<std::shared_ptr<Membership>> list;
  JsonIn in(j);
  in.get("version", s.Version);
  if (const Json* ms = j.is_object() ? findKey(j, "memberships") : nullptr; ms && !ms->is_null()) {
    if (!ms->is_array()) return fail(std::string("field memberships: want a list, got ") + ms->type_name());
    std::vector<std::shared_ptr<Membership>> items;
    for (const auto& e : *ms) {
      // A null entry is a membership that doesn't exist; it is dropped as invalid.
      if (e.is_null()) {
        items.push_back(nullptr);
        continue;
      }
      auto m = std::make_shared<Membership>();
      if (auto r = readValue(e, *m); !r) return fail(Error::wrap("field memberships", r.error()));
      items.push_back(std::move(m));
    }
    list = std::move(items);
  }
  TV_CHECK(in.result());
  s.Memberships = std::move(list);
  return {};
}

}  // namespace tv
