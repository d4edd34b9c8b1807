// The page's messages as both window shells read and write them.
#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/window_shell.h"

namespace tv::platform::shell_detail {
namespace {

TEST(WebMessage, ReadsCallsAndRefusesEverythingElse) {
  auto call = readWebMessage(R"({"id":"7","method":"__tarvenholdCall","params":["SetOn","a:1",true]})");
  ASSERT_TRUE(call.has_value()) << call.error().text();
  EXPECT_EQ(call->id, "7");
  EXPECT_EQ(call->call.method, "SetOn");
  EXPECT_EQ(call->call.argsJson, R"(["a:1",true])");

  const char* refused[] = {
      "not json",
      "[1,2]",
      R"({"method":"__tarvenholdCall","params":["State"]})",             // no id
      R"({"id":7,"method":"__tarvenholdCall","params":["State"]})",      // id not a text
      R"({"id":"1","method":"somethingElse","params":["State"]})",      // another function
      R"({"id":"1","method":"__tarvenholdCall","params":"State"})",     // params not a list
      R"({"id":"1","method":"__tarvenholdCall","params":[]})",          // no method named
      R"({"id":"1","method":"__tarvenholdCall","params":[42]})",        // method not a text
  };
  for (const char* m : refused) EXPECT_FALSE(readWebMessage(m).has_value()) << m;
}

TEST(WebMessage, AnswersAndEventsAreJsonThePageReads) {
  auto ok = parseJson(replyMessage("3", true, R"({"a":1})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["id"], "3");
  EXPECT_EQ((*ok)["status"], 0);
  EXPECT_EQ((*ok)["result"]["a"], 1);

  // A rejection carries the error's text; quotes and line breaks survive.
  auto no = parseJson(replyMessage("4\"x", false, "can't \"do\" that\nnow"));
  ASSERT_TRUE(no.has_value());
  EXPECT_EQ((*no)["id"], "4\"x");
  EXPECT_EQ((*no)["status"], 1);
  EXPECT_EQ((*no)["result"], "can't \"do\" that\nnow");

  // A method that gives nothing resolves with null.
  EXPECT_TRUE((*parseJson(replyMessage("5", true, "")))["result"].is_null());

  auto event = parseJson(eventMessage("state", R"({"serviceRunning":true})"));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["event"], "state");
  EXPECT_EQ((*event)["value"]["serviceRunning"], true);
}

}  // namespace
}  // namespace tv::platform::shell_detail
