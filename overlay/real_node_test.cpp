// The node library linked into this program, without any network.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "overlay/real_node.h"

namespace tv::overlay {
namespace {

// The library's runtime starts on a thread of its own while the program's
// threads may read the environment (and start processes with it), so the
// library must never write to it.
TEST(RealNodeLibrary, LeavesTheProcessEnvironmentAlone) {
  NodeOptions o;
  o.stateDir = (std::filesystem::temp_directory_path() / "tarvenhold-env-test").string();
  o.controlURL = "http://127.0.0.1:1";
  // Any call into the library waits until its runtime has started.
  auto n = makeRealNode(o);
  ASSERT_TRUE(n);
  (*n)->close();
  for (const char* name : {"TS_DISABLE_PORTMAPPER", "TS_NO_LOGS_NO_SUPPORT"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace tv::overlay
