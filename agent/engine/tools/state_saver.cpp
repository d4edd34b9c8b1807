// Test tool for the saved state's crash safety.
//   state_saver loop DIR    saves states of changing size, forever; after the
//                           first save it creates DIR/saving
//   state_saver check DIR   loads the state; exit 0 when it loads
#include <cstdio>
#include <string>
#include <string_view>

#include "agent/engine/store.h"
#include "platform/fs.h"

using namespace tv;

static int loop(const char* dir) {
  StateStore store(dir);
  for (int round = 0;; ++round) {
    State st;
    std::vector<std::shared_ptr<Membership>> list;
    int n = 1 + round % 40;
    for (int i = 0; i < n; ++i) {
      auto m = std::make_shared<Membership>();
      m->SiteID = i + 1;
      m->BusinessID = "business";
      m->ID = membershipID(m->BusinessID, m->SiteID);
      m->LoginServer = "https://control";
      m->BusinessName = std::string(static_cast<size_t>(round % 997), 'x');
      m->Slot = i;
      list.push_back(m);
    }
    st.Memberships = std::move(list);
    if (auto r = store.Save(st); !r) {
      std::fprintf(stderr, "save: %s\n", r.error().text().c_str());
      return 1;
    }
    if (round == 0) {
      if (auto r = platform::writeFileSynced(std::filesystem::path(dir) / "saving", "", 0600); !r) {
        std::fprintf(stderr, "saving: %s\n", r.error().text().c_str());
        return 1;
      }
    }
  }
}

static int check(const char* dir) {
  StateStore store(dir);
  auto st = store.Load();
  if (!st) {
    std::fprintf(stderr, "load: %s\n", st.error().text().c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "loop") return loop(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "check") return check(argv[2]);
  std::fprintf(stderr, "usage: state_saver loop|check DIR\n");
  return 2;
}
