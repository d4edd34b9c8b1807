// The memberships this device holds, as saved in "state.json".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "shared/records.h"

namespace tv {

// The highest slot: 127.0.0.(slot + 2) must stay a loopback address.
inline constexpr int64_t kLastSlot = 253;

// One business that this device belongs to.
struct Membership {
  std::string ID;
  int64_t Slot = 0;
  std::string PortalURL;
  std::string BusinessID;
  std::string BusinessName;
  int64_t SiteID = 0;
  std::string SiteName;
  std::string Role;
  std::string Hostname;
  std::string AgentSecret;
  std::string LoginServer;
  std::string AuthKey;  // left out of the file when empty
  ::tv::Config Config;
  Time JoinedAt;
  bool Paused = false;  // left out of the file when false

  // The record is complete enough to run.
  bool valid() const { return SiteID != 0 && !LoginServer.empty() && !ID.empty() && slotInRange(); }
  // Its slot gives a loopback address.
  bool slotInRange() const { return Slot >= 0 && Slot <= kLastSlot; }
  bool operator==(const Membership&) const = default;
};

// Every membership, in the order they were joined. The list may never have
// been filled (written as null) or be empty.
struct State {
  int64_t Version = 2;
  List<std::shared_ptr<Membership>> Memberships;

  // The smallest slot no membership uses.
  int64_t freeSlot() const;
  // The membership with the ID, or nullptr.
  Membership* find(std::string_view id) const;
};

// "acme-ltd-42" for the business ID "Acme Ltd" and site 42.
std::string membershipID(std::string_view businessID, int64_t siteID);

// The membership's loopback address, 127.0.0.(slot + 2); a negative slot counts as 0.
std::string loopbackAddress(int64_t slot);

OJson toJson(const Membership& m);
OJson toJson(const State& s);
Result<void> readValue(const Json& j, Membership& out);
Result<void> readValue(const Json& j, State& out);

}  // namespace tv
