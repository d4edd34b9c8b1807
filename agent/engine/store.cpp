#include "agent/engine/store.h"

#include <algorithm>
#include <system_error>

#include "platform/fs.h"

namespace tv {
namespace fs = std::filesystem;

StateStore::StateStore(fs::path dir) : dir_(std::move(dir)), path_(dir_ / "state.json") {}

Result<void> StateStore::Save(State& st) {
  std::lock_guard lock(mu_);
  return saveLocked(st);
}

Result<void> StateStore::saveLocked(State& st) {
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
    if (bytes.error().kind() == ErrorKind::NotFound) return State{};
    return fail(bytes.error());
  }
  Json j = TV_TRY(parseJson(*bytes));

  struct Probe {
    int64_t version = 0;
    int64_t siteId = 0;
  } probe;
  TV_CHECK(JsonIn(j).get("version", probe.version).get("siteId", probe.siteId).result());

  if (probe.version != 0) {
    State st;
    TV_CHECK(readValue(j, st));
    if (st.Memberships) {
      auto& list = *st.Memberships;
      std::erase_if(list, [](const std::shared_ptr<Membership>& m) { return !m || !m->valid(); });
    }
    return st;
  }

  // The older layout: the file is one membership record.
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
  TV_CHECK(saveLocked(st));
  return st;
}

}  // namespace tv
