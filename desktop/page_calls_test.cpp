/*
 * Tests the page's way into the app. callBridge runs against a fake service, checking that
 * arguments reach the service and that errors come back as text. pageAsset is checked for which
 * paths are served, and with which content type.
 */
#include "desktop/page_calls.h"

#include <gtest/gtest.h>

#include "desktop/page_assets.h"
#include "desktop/testing/fake_service.h"
#include "desktop/testing/members.h"

namespace tv::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeService;
using testing::Reply;

TEST(PageCallsTest, ArgumentsReachTheBridgeAndResultsComeBackAsJson) {
  FakeService svc;
  svc.on("/api/status", Reply{200, testing::statusBody({})});
  // The pause endpoint answers 400 with an error body, so SetOn's failure must carry the service's
  // own words.
  svc.on("/api/pause", Reply{400, R"({"error":"no membership with that id"})"});
  BridgeOptions o;
  o.appVersion = "0.2.1";
  o.service.baseURL = svc.url();
  o.service.timeout = 500ms;
  o.system = testing::inertFacilities();
  Bridge bridge(o);

  auto state = callBridge(bridge, "State", "[]");
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_TRUE(state->starts_with(R"({"appVersion":"0.2.1",)")) << *state;

  EXPECT_EQ(callBridge(bridge, "SetOn", R"(["m1",false])").error().text(), "no membership with that id");
  auto got = svc.received();
  ASSERT_GE(got.size(), 2u);
  // SetOn with false reaches the service as paused: true.
  EXPECT_EQ(got[1].body, R"({"id":"m1","paused":true})");

  struct Case {
    const char* method;
    const char* args;
    const char* error;
  } cases[] = {
      {"SetOn", R"(["m1"])", "SetOn: wrong arguments"},
      {"SetOn", R"(["m1","yes"])", "SetOn: wrong arguments"},
      {"Join", R"(["B",1,"name"])", "Join: wrong arguments"},
      {"State", R"([1])", "State: wrong arguments"},
      {"Leave", R"({"id":"m1"})", "Leave: wrong arguments"},
      {"Leave", "not json", "Leave: wrong arguments"},
      {"setBusy", R"(["join"])", "no method setBusy"},
      {"constructor", "[]", "no method constructor"},
  };
  // The count is taken before the refused calls, so any request they send would show as growth.
  size_t before = svc.received().size();
  for (const auto& c : cases) {
    auto r = callBridge(bridge, c.method, c.args);
    ASSERT_FALSE(r) << c.method << " " << c.args;
    EXPECT_EQ(r.error().text(), c.error) << c.method << " " << c.args;
  }
  // Argument checks run before any Bridge method, so none of these calls sends a request to the
  // service.
  EXPECT_EQ(svc.received().size(), before) << "refused calls reach nothing";
}

TEST(PageAssetsTest, ServesThePageTheRuntimeModuleAndNothingElse) {
  struct Case {
    const char* path;
    const char* type;  // empty: not served
  } cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/fonts/anek-latin.woff2", "font/woff2"},
      {"/tarvenhold/runtime.js", "text/javascript; charset=utf-8"},
      {"/package.json", ""},
      {"/../desktop/app.cpp", ""},
      {"index.html", ""},
      {"/missing.js", ""},
  };
  for (const auto& c : cases) {
    auto a = pageAsset(c.path);
    if (*c.type == 0) {
      // Paths without a leading slash, names that are not carried, and package.json are all
      // refused.
      EXPECT_FALSE(a) << c.path;
      continue;
    }
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->contentType, c.type) << c.path;
    EXPECT_FALSE(a->bytes.empty()) << c.path;
  }
  EXPECT_EQ(pageAsset("/")->bytes, pageAsset("/index.html")->bytes);
  // Checks the start of the embedded icons against the PNG signature and the ICO header.
  EXPECT_TRUE(trayIconPng().starts_with("\x89PNG"));
  EXPECT_EQ(trayIconIco().substr(0, 4), std::string_view("\0\0\1\0", 4));
}

}  // namespace
}  // namespace tv::desktop
