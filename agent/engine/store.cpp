#include "agent/engine/store.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <system_error>

#include "base/format.h"
#include "platform/fs.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

// "20260115T101112Z": the time in UTC, usable in a file name everywhere.
std::string utcStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss hms(secs - day);
  auto two = [](long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  return std::to_string(static_cast<int>(ymd.year())) + two(static_cast<unsigned>(ymd.month())) +
         two(static_cast<unsigned>(ymd.day())) + "T" + two(hms.hours().count()) + two(hms.minutes().count()) +
         two(hms.seconds().count()) + "Z";
}

}  // namespace

StateStore::StateStore(fs::path dir, Logf logf)
    : dir_(std::move(dir)), path_(dir_ / "state.json"), logf_(std::move(logf)) {}

Result<void> StateStore::Save(State& st) {
  std::lock_guard lock(mu_);
  return saveLocked(st);
}

Result<void> StateStore::saveLocked(State& st) {
  // Memberships in a file that could not be read would be lost.
  if (unreadable_) return fail(errorf("state.json could not be read, so it is kept as it is: %w", *unreadable_));
  TV_CHECK(platform::makeDirs(dir_, 0700));
  st.Version = 2;
  std::string bytes = dumpJson(toJson(st), true);
  fs::path tmp = path_;
  tmp += ".tmp";
  // The flush before the rename means a power cut leaves either the old file
  // or the whole new one, never an empty or torn "state.json".
  TV_CHECK(platform::writeFileSynced(tmp, bytes, 0600));
  return platform::replaceFile(tmp, path_);
}

Result<State> StateStore::Load() {
  std::lock_guard lock(mu_);
  auto bytes = platform::readFile(path_);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::NotFound) {
      unreadable_.reset();
      return State{};
    }
    unreadable_ = bytes.error();
    return fail(bytes.error());
  }
  bool convert = false;
  auto st = decode(*bytes, &convert);
  if (!st) {
    // Its memberships and agent secrets are kept for a person to recover;
    // the next save starts a new file.
    auto aside = moveAside();
    if (!aside) {
      unreadable_ = st.error();
      return fail(errorf("%w; it could not be moved aside: %v", st.error(), aside.error()));
    }
    unreadable_.reset();
    return fail(errorf("moved aside to %s: %w", *aside, st.error()));
  }
  unreadable_.reset();
  if (convert) TV_CHECK(saveLocked(*st));
  return st;
}

Result<State> StateStore::decode(const std::string& bytes, bool* convert) {
  Json j = TV_TRY(parseJson(bytes));

  struct Probe {
    int64_t version = 0;
    int64_t siteId = 0;
  } probe;
  TV_CHECK(JsonIn(j).get("version", probe.version).get("siteId", probe.siteId).result());

  if (probe.version != 0) {
    State st;
    TV_CHECK(readValue(j, st));
    dropInvalid(st);
    return st;
  }

  // The older layout: the file is one membership record.
  *convert = true;
  State st;
  st.Version = 2;
  if (probe.siteId != 0) {
    auto m = std::make_shared<Membership>();
    TV_CHECK(readValue(j, *m));
    m->ID = membershipID(m->BusinessID, m->SiteID);
    m->Slot = 0;
    if (m->valid()) {
      std::error_code ec;
      fs::path old = dir_ / "node";
      if (fs::is_directory(old, ec)) {
        (void)platform::makeDirs(dir_ / "nodes", 0700);
        fs::rename(old, dir_ / "nodes" / m->ID, ec);  // a failure leaves the old folder
      }
      st.Memberships = std::vector<std::shared_ptr<Membership>>{std::move(m)};
    }
  }
  return st;
}

void StateStore::dropInvalid(State& st) {
  if (!st.Memberships) return;
  std::map<int64_t, std::string> slots;  // slot → the membership that holds it
  std::erase_if(*st.Memberships, [&](const std::shared_ptr<Membership>& m) {
    if (!m) return true;
    Membership inRange = *m;
    inRange.Slot = 0;
    if (!inRange.valid()) return true;  // incomplete records go without a word
    if (!m->slotInRange()) {
      logf_("saved state: left out %s: slot %d is out of range (0 to %d)", m->ID, m->Slot, kLastSlot);
      return true;
    }
    auto [at, added] = slots.emplace(m->Slot, m->ID);
    if (!added) {
      logf_("saved state: left out %s: slot %d is already %s's", m->ID, m->Slot, at->second);
      return true;
    }
    return false;
  });
}

Result<std::string> StateStore::moveAside() {
  std::string name = "state.json.broken-" + utcStamp(std::chrono::system_clock::now());
  std::string unique = name;
  std::error_code ec;
  for (int n = 2; fs::exists(dir_ / unique, ec) || ec; ++n) {
    if (ec) return fail(Error(ec.message()));
    unique = name + "-" + std::to_string(n);
  }
  TV_CHECK(platform::replaceFile(path_, dir_ / unique));
  return unique;
}

}  // namespace tv
