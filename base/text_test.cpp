#include "base/text.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(Text, TrimSpace) {
  EXPECT_EQ(trimSpace("  a b \t\r\n"), "a b");
  EXPECT_EQ(trimSpace(" \n "), "");
  EXPECT_EQ(trimSpace("x"), "x");
}

TEST(Text, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  Case cases[] = {
      {"Acme", "aCME", true},
      {"https://Portal.Example", "https://portal.example", true},
      {"\xC3\x84rzte", "\xC3\xA4RZTE", true},                     // Ärzte
      {"\xC5\x81\xC3\xB3d\xC5\xBA", "\xC5\x82\xC3\x93D\xC5\xB9", true},  // Łódź
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},  // ΣΟΦΙΑ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80", true},  // МИР
      {"acme", "acme2", false},
      {"acme", "acne", false},
      {"\xFF", "\xFE", false},  // broken texts stay different
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace tv
