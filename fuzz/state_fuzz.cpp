// The saved state: any bytes in state.json, in either layout, beside a "node"
// folder of the older layout. A file that loads holds only valid memberships
// on distinct slots, saves, and loads again unchanged; the old node folder
// ends in exactly one place, under a loaded membership or where it was; a
// file that does not load is moved aside byte for byte. Nothing is lost.
#include <filesystem>
#include <set>
#include <string>

#include "agent/engine/store.h"
#include "fuzz_check.h"
#include "platform/fs.h"

using namespace tv;
namespace fs = std::filesystem;

namespace {

std::string dumped(const State& st) { return dumpJson(toJson(st), true); }

void checkValid(const State& st) {
  std::set<int64_t> slots;
  for (const auto& m : st.Memberships.value_or(std::vector<std::shared_ptr<Membership>>{})) {
    FUZZ_CHECK(m != nullptr);
    FUZZ_CHECK(m->valid(), "loaded an invalid membership %s", m->ID.c_str());
    FUZZ_CHECK(slots.insert(m->Slot).second, "slot %lld held twice", static_cast<long long>(m->Slot));
  }
}

// Where the old node folder's file is now: every copy of it.
int markerCopies(const fs::path& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "marker") ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = fuzz::freshFolder();
  std::string bytes(fuzz::asText(data, size));
  FUZZ_CHECK(platform::writeFileSynced(dir / "state.json", bytes, 0600).has_value());
  fs::create_directories(dir / "node");
  FUZZ_CHECK(platform::writeFileSynced(dir / "node" / "marker", "keys", 0600).has_value());

  StateStore store(dir);
  auto first = store.Load();
  if (!first) {
    FUZZ_CHECK(!first.error().text().empty());
    FUZZ_CHECK(!fs::exists(dir / "state.json"), "a file that failed to load stayed in place: %s",
               first.error().text().c_str());
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (!e.path().filename().string().starts_with("state.json.broken-")) continue;
      ++aside;
      auto kept = platform::readFile(e.path());
      FUZZ_CHECK(kept && *kept == bytes, "the file moved aside differs from what was there");
    }
    FUZZ_CHECK(aside == 1);
    FUZZ_CHECK(fs::exists(dir / "node" / "marker"), "the old node folder moved though nothing loaded");
    return 0;
  }
  checkValid(*first);

  // The old node folder: where it was, or under one loaded membership.
  FUZZ_CHECK(markerCopies(dir) == 1);
  if (!fs::exists(dir / "node" / "marker")) {
    bool underLoaded = false;
    for (const auto& m : first->Memberships.value_or(std::vector<std::shared_ptr<Membership>>{})) {
      underLoaded = underLoaded || fs::exists(dir / "nodes" / m->ID / "marker");
    }
    FUZZ_CHECK(underLoaded, "the old node folder went to no loaded membership");
  }

  // Saved and reloaded: the same state, and the same file when saved again.
  FUZZ_CHECK(store.Save(*first).has_value());
  auto saved = platform::readFile(dir / "state.json");
  FUZZ_CHECK(saved.has_value());
  StateStore again(dir);
  auto second = again.Load();
  FUZZ_CHECK(second.has_value(), "a saved state does not load: %s", second.error().text().c_str());
  checkValid(*second);
  std::string a = dumped(*first), b = dumped(*second);
  FUZZ_CHECK(a == b, "reloaded state differs:\n%s\n---\n%s", a.c_str(), b.c_str());
  const auto& ma = first->Memberships.value_or(std::vector<std::shared_ptr<Membership>>{});
  const auto& mb = second->Memberships.value_or(std::vector<std::shared_ptr<Membership>>{});
  FUZZ_CHECK(ma.size() == mb.size());
  for (size_t i = 0; i < ma.size(); ++i) FUZZ_CHECK(*ma[i] == *mb[i], "membership %zu differs", i);
  FUZZ_CHECK(again.Save(*second).has_value());
  auto resaved = platform::readFile(dir / "state.json");
  FUZZ_CHECK(resaved && *resaved == *saved, "saving the reloaded state wrote another file");
  return 0;
}
