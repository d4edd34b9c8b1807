#include "base/format.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/context.h"

namespace tv {
namespace {

TEST(Sprintf, Verbs) {
  Error err("connection refused");
  struct Case {
    std::string got, want;
  } cases[] = {
      {sprintf("[%s] heartbeat: %v", "acme-42", err), "[acme-42] heartbeat: connection refused"},
      {sprintf("%s-%d", "business", 7), "business-7"},
      {sprintf("127.0.0.%d", int64_t{-3}), "127.0.0.-3"},
      {sprintf("%d", uint16_t{13389}), "13389"},
      {sprintf("%v %v", true, false), "true false"},
      {sprintf("%v", 0.5), "0.5"},
      {sprintf("100%% done"), "100% done"},
      {sprintf("%s", std::string_view("view")), "view"},
      {sprintf("%s", static_cast<const char*>(nullptr)), ""},
      {sprintf("no verbs"), "no verbs"},
      {sprintf(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprintf, QuotesAndEscapes) {
  EXPECT_EQ(sprintf("parsing time %q", "x"), "parsing time \"x\"");
  EXPECT_EQ(quote(""), "\"\"");
  EXPECT_EQ(quote("a \"b\" \\ c"), R"("a \"b\" \\ c")");
  EXPECT_EQ(quote("line\nnext\r\ttab"), R"("line\nnext\r\ttab")");
  EXPECT_EQ(quote(std::string("\x01\x7f", 2)), R"("\x01\x7f")");
  // Text beyond ASCII stays as it is.
  EXPECT_EQ(quote("Café"), "\"Café\"");
}

TEST(Sprintf, MissingAndExtraArguments) {
  EXPECT_EQ(sprintf("%s and %d", "one"), "one and %!d(MISSING)");
  EXPECT_EQ(sprintf("%s", "one", 2), "one%!(EXTRA 2)");
  // A lone percent at the end is kept.
  EXPECT_EQ(sprintf("50%"), "50%");
}

TEST(Errorf, WrapKeepsTheCauseAndItsCode) {
  Error portal = Error("portal said 403: forbidden").withCode(403);
  Error e = errorf("can't reach the portal: %w", portal);

  EXPECT_EQ(e.text(), "can't reach the portal: portal said 403: forbidden");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "portal said 403: forbidden");
  EXPECT_FALSE(e.code());
  ASSERT_NE(e.findCode(), nullptr);
  EXPECT_EQ(e.findCode()->code(), 403);

  // Two steps of wrapping still find the code and the kind deep inside.
  Error outer = errorf("join %s: %w", "Acme", errorf("step: %w", Error::wrap("dial", canceledError())));
  EXPECT_EQ(outer.text(), "join Acme: step: dial: context canceled");
  EXPECT_TRUE(outer.is(ErrorKind::Canceled));
  EXPECT_EQ(outer.findCode(), nullptr);
}

TEST(Errorf, VerbsOtherThanWrapKeepNoCause) {
  Error cause = Error("gone", ErrorKind::NotFound).withCode(7);
  for (Error e : {errorf("reading: %v", cause), errorf("reading: %s", cause.text())}) {
    EXPECT_EQ(e.text(), "reading: gone");
    EXPECT_EQ(e.cause(), nullptr);
    EXPECT_FALSE(e.is(ErrorKind::NotFound));
    EXPECT_EQ(e.findCode(), nullptr);
  }
}

TEST(Errorf, FirstWrappedErrorIsTheCause) {
  Error a("first"), b("second");
  Error e = errorf("%w, then %w", a, b);
  EXPECT_EQ(e.text(), "first, then second");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "first");
}

TEST(Errorf, CauseOutlivesTheWrappedValue) {
  Error e;
  {
    Error temp = Error("short-lived").withCode(500);
    e = errorf("saving: %w", temp);
  }
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "short-lived");
  EXPECT_EQ(e.findCode()->code(), 500);
}

TEST(ErrorWrap, KeepsKindOfCauseReachableAndCodeOnTheOuterError) {
  Error e = Error::wrap("reading saved state", Error("open state.json: missing", ErrorKind::NotFound));
  EXPECT_EQ(e.text(), "reading saved state: open state.json: missing");
  EXPECT_EQ(e.kind(), ErrorKind::Other);
  EXPECT_TRUE(e.is(ErrorKind::NotFound));

  Error coded = Error("outer").withCode(1).withCause(Error("inner").withCode(2));
  EXPECT_EQ(coded.findCode()->code(), 1);
  EXPECT_EQ(coded.text(), "outer");  // withCause does not change the text
}

Result<int> half(int v) {
  if (v % 2) return fail(sprintf("%d is odd", v));
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TV_TRY(half(v));
  return TV_TRY(half(h));
}

Result<void> checkEven(int v) {
  TV_CHECK(half(v));
  return {};
}

TEST(TryMacros, ReturnEarlyWithTheError) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_EQ(quarter(6).error().text(), "3 is odd");
  EXPECT_TRUE(checkEven(4));
  EXPECT_EQ(checkEven(5).error().text(), "5 is odd");
}

}  // namespace
}  // namespace tv
