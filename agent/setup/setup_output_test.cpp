#include "agent/setup/setup_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tv {
namespace {

using ::testing::StartsWith;

std::vector<Check> checks(std::initializer_list<Check> c) { return c; }

TEST(ReadChecksLine, FindsTheLastChecksLine) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<std::vector<Check>> want;
  };
  const std::string line = R"(TARVENHOLD_CHECKS [{"name":"Windows edition","ok":true,"info":"Pro"}])";
  const std::vector<Check> edition = checks({{"Windows edition", true, "Pro"}});
  std::vector<Case> cases{
      {"nothing", "", std::nullopt},
      {"no checks line", "WARNING: something\nmore\n", std::nullopt},
      {"alone, no line end", line, edition},
      {"among other lines", "starting\n" + line + "\ndone\n", edition},
      {"CRLF line ends", "a\r\n" + line + "\r\nb\r\n", edition},
      {"spaces and tabs around it", "  \t" + line + " \t\r\n", edition},
      {"last one wins", R"(TARVENHOLD_CHECKS [{"name":"first","ok":false}])" "\n" + line + "\n", edition},
      {"prefix word alone is not a checks line", "TARVENHOLD_CHECKS\nTARVENHOLD_CHECKS  \n", std::nullopt},
      {"prefix inside a line is not a checks line", "x " + line + "\n", std::nullopt},
      {"empty list", "TARVENHOLD_CHECKS []\n", checks({})},
      {"null list", "TARVENHOLD_CHECKS null\n", checks({})},
      {"keys in any case, others ignored, info optional",
       R"(TARVENHOLD_CHECKS [{"NAME":"Setup","Ok":false,"INFO":"boom","extra":1},{"name":"b","ok":true}])",
       checks({{"Setup", false, "boom"}, {"b", true, ""}})},
      // A line longer than 1 MiB ends the reading: what follows is not seen,
      // what came before stays.
      {"line too long", line + "\n" + std::string(kMaxOutputLine + 1, 'x') + "\n" +
                            R"(TARVENHOLD_CHECKS [{"name":"after","ok":true}])",
       edition},
      {"line of exactly 1 MiB is read", std::string(kMaxOutputLine, 'x') + "\r\n" + line, edition},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readChecksLine(c.output);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadChecksLine, ABrokenChecksLineIsAnError) {
  for (std::string bad : {"TARVENHOLD_CHECKS [{\"name\":", "TARVENHOLD_CHECKS {\"name\":\"a\"}",
                          "TARVENHOLD_CHECKS [{\"name\":5}]", "TARVENHOLD_CHECKS not json"}) {
    SCOPED_TRACE(bad);
    // A good line before it does not save it.
    auto got = readChecksLine("TARVENHOLD_CHECKS []\n" + bad + "\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_THAT(got.error().text(), StartsWith("reading setup results: "));
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().text(), "reading setup results: " + got.error().cause()->text());
  }
}

// A number that no double holds is a broken line, never an abort of the agent.
TEST(ReadChecksLine, NumbersBeyondADoubleMakeTheLineBroken) {
  for (std::string number : {"1e400", "-1e400"}) {
    SCOPED_TRACE(number);
    auto got = readChecksLine("TARVENHOLD_CHECKS [{\"name\":\"rdp\",\"ok\":true,\"n\":" + number + "}]\n");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "reading setup results: invalid JSON: number overflow parsing '" + number + "'");
  }
}

TEST(OutputTail, KeepsTheTrimmedEndOfTheOutput) {
  std::string thousand;
  for (int i = 0; i < 100; ++i) thousand += "line " + std::to_string(1000 + i).substr(1) + "\n";
  ASSERT_EQ(thousand.size(), 900u);
  thousand = std::string(100, 'a') + thousand;
  EXPECT_EQ(outputTail(thousand), thousand.substr(599, 400));  // the final line end is trimmed first
  EXPECT_EQ(outputTail("  \r\nshort output\r\n\n"), "short output");
  EXPECT_EQ(outputTail(""), "");
  // Never half a character: "é" is two bytes.
  std::string accents(300, 'x');
  for (int i = 0; i < 100; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(outputTail(accents, 199), accents.substr(accents.size() - 198));
  EXPECT_EQ(outputTail(accents, 200), accents.substr(accents.size() - 200));
}

}  // namespace
}  // namespace tv
