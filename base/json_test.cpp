#include "base/json.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// A record of every kind of field the readers know.
struct Sample {
  std::string name = "unset";
  int64_t count = -1;
  bool on = false;
  Time when;
  std::optional<bool> maybe;
  std::optional<std::vector<int64_t>> numbers;
  std::optional<std::vector<std::string>> words;
};

Result<Sample> readSample(std::string_view text) {
  Json j = TV_TRY(parseJson(text));
  Sample s;
  TV_CHECK(JsonIn(j)
               .get("name", s.name)
               .get("count", s.count)
               .get("on", s.on)
               .get("when", s.when)
               .get("maybe", s.maybe)
               .get("numbers", s.numbers)
               .get("words", s.words)
               .result());
  return s;
}

TEST(JsonIn, ReadsEveryKindOfField) {
  auto s = readSample(R"({"name":"Acme","count":42,"on":true,"when":"2026-03-01T09:30:00.5+01:00",
                          "maybe":false,"numbers":[3389,-1],"words":["a",null,"c"]})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->name, "Acme");
  EXPECT_EQ(s->count, 42);
  EXPECT_TRUE(s->on);
  EXPECT_EQ(formatRFC3339(s->when), "2026-03-01T09:30:00.5+01:00");
  EXPECT_EQ(s->maybe, std::optional<bool>(false));
  EXPECT_EQ(s->numbers, (std::vector<int64_t>{3389, -1}));
  // A null inside a list is that element's empty value.
  EXPECT_EQ(s->words, (std::vector<std::string>{"a", "", "c"}));
}

TEST(JsonIn, MatchesKeysWithoutRegardToCaseAndIgnoresUnknownKeys) {
  auto s = readSample(R"({"NAME":"upper","Count":7,"oN":true,"extra":{"deep":[1,2]},"other":"x"})");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->name, "upper");
  EXPECT_EQ(s->count, 7);
  EXPECT_TRUE(s->on);
}

TEST(JsonIn, ExactKeyWinsOverOtherCase) {
  for (const char* text : {R"({"Name":"folded","name":"exact"})", R"({"name":"exact","NAME":"folded"})"}) {
    auto s = readSample(text);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->name, "exact") << text;
  }
  // Only letters fold: "na_me" is another key.
  EXPECT_EQ(readSample(R"({"na_me":"x"})")->name, "unset");
}

TEST(JsonIn, AbsentAndNullLeaveFieldsAsTheyWere) {
  auto s = readSample(R"({"name":null,"count":null,"maybe":null,"numbers":null})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, "unset");
  EXPECT_EQ(s->count, -1);
  EXPECT_FALSE(s->maybe);
  EXPECT_FALSE(s->numbers);
  EXPECT_TRUE(readSample("{}"));
  EXPECT_TRUE(readSample("null"));
}

TEST(JsonIn, NullListIsNeverFilledAndEmptyListIsEmpty) {
  auto never = readSample(R"({"numbers":null})");
  auto empty = readSample(R"({"numbers":[]})");
  ASSERT_TRUE(never && empty);
  EXPECT_FALSE(never->numbers.has_value());
  ASSERT_TRUE(empty->numbers.has_value());
  EXPECT_TRUE(empty->numbers->empty());
}

TEST(JsonIn, WrongTypesGiveErrorsNamingTheField) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"name":5})", "field name: want a text, got number"},
      {R"({"count":"5"})", "field count: want an integer, got string"},
      {R"({"count":2.5})", "field count: want an integer, got a fraction"},
      {R"({"count":9223372036854775808})", "field count: number out of range"},
      {R"({"count":true})", "field count: want an integer, got boolean"},
      {R"({"on":"true"})", "field on: want true or false, got string"},
      {R"({"on":1})", "field on: want true or false, got number"},
      {R"({"maybe":"yes"})", "field maybe: want true or false, got string"},
      {R"({"when":"yesterday"})", "field when: parsing time \"yesterday\": not an RFC 3339 time"},
      {R"({"when":0})", "field when: want a time, got number"},
      {R"({"numbers":{}})", "field numbers: want a list, got object"},
      {R"({"numbers":[1,"2"]})", "field numbers: want an integer, got string"},
      {R"({"words":"a"})", "field words: want a list, got string"},
      {"[]", "want an object, got array"},
      {"\"text\"", "want an object, got string"},
      // The first field read that fails is reported.
      {R"({"on":0,"name":0})", "field name: want a text, got number"},
  };
  for (const auto& c : cases) {
    auto s = readSample(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.want) << c.text;
  }
}

TEST(ReadInteger, AcceptsWholeNumbersInAnyForm) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-7", -7},
      {"3.0", 3},
      {"1e3", 1000},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    auto r = readValue(parseJson(c.text).value(), v);
    ASSERT_TRUE(r) << c.text << ": " << r.error().text();
    EXPECT_EQ(v, c.want) << c.text;
  }
}

TEST(ParseJson, ReportsInvalidText) {
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "{'a':1}", "nul"}) {
    auto j = parseJson(text);
    ASSERT_FALSE(j) << text;
    EXPECT_EQ(j.error().text().rfind("invalid JSON: parse error", 0), 0u) << j.error().text();
  }
  EXPECT_TRUE(parseJson(" {\"a\": [1, 2]} \n"));
}

// A number beyond what a double holds is bad input like any other, wherever
// it stands; one too small to tell from zero reads as zero.
TEST(ParseJson, NumbersBeyondADoubleAreAnError) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"1e400", "invalid JSON: number overflow parsing '1e400'"},
      {"-1e400", "invalid JSON: number overflow parsing '-1e400'"},
      {R"({"siteId": 1e400})", "invalid JSON: number overflow parsing '1e400'"},
      {R"({"ports": [3389, -1e400]})", "invalid JSON: number overflow parsing '-1e400'"},
      // An integer too long for 64 bits is read as a double, which overflows too.
      {"1" + std::string(400, '0'), "invalid JSON: number overflow parsing '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto j = parseJson(c.text);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().text().substr(0, c.want.size()), c.want);
    // The quoted number is cut like any other quote of the input.
    EXPECT_LT(j.error().text().size(), 120u) << j.error().text();
  }
  auto tiny = parseJson("[1e-400, -1e-400]");
  ASSERT_TRUE(tiny) << tiny.error().text();
  EXPECT_EQ((*tiny)[0].get<double>(), 0.0);
}

TEST(ParseFirstJson, ReadsOneValueAndStopsBehindIt) {
  auto j = parseFirstJson("{\"a\": 1} and then [garbage");
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ((*j)["a"], 1);
  struct Case {
    const char* text;
    const char* want;
  } bad[] = {
      {"", "invalid JSON: parse error"},
      {"{\"a\":", "invalid JSON: parse error"},
      {"{\"a\": 1e400} more", "invalid JSON: number overflow parsing '1e400'"},
      {"[-1e400]", "invalid JSON: number overflow parsing '-1e400'"},
  };
  for (const auto& c : bad) {
    auto r = parseFirstJson(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
}

TEST(DumpJson, KeepsKeyOrderCompactAndIndented) {
  OJson j = OJson::object();
  j["zeta"] = 1;
  j["alpha"] = OJson::array({true, nullptr});
  j["empty"] = OJson::array();
  j["obj"] = OJson::object();
  j["text"] = "a\"b";
  EXPECT_EQ(dumpJson(j, false), R"({"zeta":1,"alpha":[true,null],"empty":[],"obj":{},"text":"a\"b"})");
  EXPECT_EQ(dumpJson(j, true),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"empty\": [],\n"
            "  \"obj\": {},\n"
            "  \"text\": \"a\\\"b\"\n"
            "}");
}

TEST(DumpJson, ReplacesInvalidUtf8AndKeepsValidText) {
  OJson j = OJson::object();
  j["bad"] = std::string("a\xff" "b");
  j["good"] = "Café ✓";
  EXPECT_EQ(dumpJson(j, false), "{\"bad\":\"a\xEF\xBF\xBD" "b\",\"good\":\"Café ✓\"}");
}

TEST(ListJson, NeverFilledIsNullEmptyIsAnEmptyList) {
  auto each = [](int64_t v) { return OJson(v); };
  EXPECT_EQ(dumpJson(listJson(std::optional<std::vector<int64_t>>(), each), false), "null");
  EXPECT_EQ(dumpJson(listJson(std::optional<std::vector<int64_t>>(std::vector<int64_t>{}), each), false), "[]");
  EXPECT_EQ(dumpJson(listJson(std::optional<std::vector<int64_t>>({1, 2}), each), false), "[1,2]");
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST(JsonParseError, QuotesOnlyTheEndOfWhatWasRead) {
  std::string huge = "{\"a\": \"" + std::string(100000, 'x');
  auto r = parseJson(huge);
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(r.error().text().size(), 300u) << r.error().text();
  EXPECT_NE(r.error().text().find("invalid JSON: parse error"), std::string::npos);
}

}  // namespace
}  // namespace tv
