// Helpers shared by the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent/engine/engine.h"
#include "agent/engine/state.h"
#include "overlay/testing/fake_node.h"
#include "platform/fs.h"

namespace tv::testing {

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tarvenhold-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string readText(const std::filesystem::path& p) {
  auto r = platform::readFile(p);
  return r ? *r : std::string("<missing: ") + r.error().text() + ">";
}

inline void writeText(const std::filesystem::path& p, std::string_view text) {
  ASSERT_TRUE(platform::writeFileSynced(p, text, 0600).has_value());
}

// A valid membership record.
inline Membership member(std::string businessID, int64_t site, std::string role = "branch") {
  Membership m;
  m.BusinessID = std::move(businessID);
  m.SiteID = site;
  m.ID = membershipID(m.BusinessID, site);
  m.BusinessName = m.BusinessID + " Ltd";
  m.SiteName = "Site " + std::to_string(site);
  m.Role = std::move(role);
  m.Hostname = "host-" + std::to_string(site);
  m.PortalURL = "https://portal.test";
  m.AgentSecret = "secret";
  m.LoginServer = "https://control.test";
  m.JoinedAt = Time::fromSys(SysTime(std::chrono::seconds(1'700'000'000 + site)));
  return m;
}

// Saves the memberships as joins would have: one whose slot an earlier one
// holds gets the lowest free slot instead.
inline void saveState(const std::filesystem::path& dir, std::vector<Membership> ms) {
  State st;
  st.Memberships.emplace();
  for (auto& m : ms) {
    if (std::any_of(st.Memberships->begin(), st.Memberships->end(), [&](auto& x) { return x->Slot == m.Slot; })) {
      m.Slot = st.freeSlot();
    }
    st.Memberships->push_back(std::make_shared<Membership>(std::move(m)));
  }
  StateStore store(dir);
  ASSERT_TRUE(store.Save(st).has_value());
}

// Polls (real time, bounded) until pred holds.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Collects log lines.
class LogLines {
 public:
  Logf logf() {
    return Logf([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view line) { return count(line) > 0; }
  // How many lines are exactly this one.
  size_t count(std::string_view line) {
    size_t n = 0;
    for (const auto& l : lines()) n += l == line;
    return n;
  }
  // How many lines hold this text.
  size_t countContaining(std::string_view part) {
    size_t n = 0;
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tv::testing
