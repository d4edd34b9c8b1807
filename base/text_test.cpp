#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
      {"\xC5\x81\xC3\xB3" "d\xC5\xBA", "\xC5\x82\xC3\x93" "D\xC5\xB9", true},  // Łódź
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1", true},  // ΣΟΦΙΑ
      {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80", true},  // МИР
      {"\xC5\xB8", "\xC3\xBF", true},                 // Y with diaeresis
      {"\xC5\xB8", "\xC5\xB9", false},                // ... is not Z with acute
      {"\xEF\xBC\xA1\xEF\xBC\xBA", "\xEF\xBD\x81\xEF\xBD\x9A", true},  // fullwidth AZ / az
      {"\xD4\xB1\xD5\x96", "\xD5\xA1\xD6\x86", true},      // Armenian Ayb Feh, capital / small
      {"\xD3\x81\xD3\x8D", "\xD3\x82\xD3\x8E", true},      // Cyrillic U+04C1 U+04CD / U+04C2 U+04CE
      {"\xD3\x82", "\xD3\x83", false},                // U+04C2 and U+04C3 are letters of two pairs
      {"\xD3\x80", "\xD3\x8F", true},                 // palochka U+04C0 / U+04CF
      {"\xE1\xBA\x9E", "\xC3\x9F", true},            // capital sharp s / sharp s
      {"\xE2\x84\xAA", "k", true},                     // Kelvin sign
      {"acme", "acme2", false},
      {"acme", "acne", false},
      {"\xFF", "\xFE", false},  // broken texts stay different
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Control characters, and only they: C0, DEL and C1 (U+0080 to U+009F).
TEST(Text, ControlCharacters) {
  struct Case {
    std::string text;
    bool control;
    std::string shown;  // as terminalText writes it
    std::string line;   // as oneLine writes it
  };
  std::vector<Case> cases{
      {"Front PC", false, "Front PC", "Front PC"},
      // letters, U+00A0, a backslash
      {"Caf\xc3\xa9 \xc2\xa0 \\x1b", false, "Caf\xc3\xa9 \xc2\xa0 \\x1b", "Caf\xc3\xa9 \xc2\xa0 \\x1b"},
      {"lone \xc2", false, "lone \xc2", "lone \xc2"},
      {"a\r\nb\t", true, "a\\r\\nb\\t", "a  b "},
      {"\x1b[2J", true, "\\x1b[2J", " [2J"},
      {std::string("a\0b", 3), true, "a\\x00b", "a b"},
      {"del\x7f", true, "del\\x7f", "del "},
      {"csi\xc2\x9b" "31m", true, "csi\\u009b31m", "csi 31m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hasControlCharacter(c.text), c.control) << c.shown;
    EXPECT_EQ(terminalText(c.text), c.shown);
    EXPECT_EQ(oneLine(c.text), c.line) << c.shown;
  }
}

}  // namespace
}  // namespace tv
