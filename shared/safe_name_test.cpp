#include "shared/safe_name.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(SafeName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Front Office PC", "Front Office PC"},
      {"Acme Dental", "Acme Dental"},
      {"A/B: Shop?", "A B Shop"},
      {"<>:\"/\\|?*", "Tarvenhold"},
      {" < > : \" / \\ | ? * ", "Tarvenhold"},
      {"", "Tarvenhold"},
      {"   ", "Tarvenhold"},
      {"Main\tserver", "Main server"},
      {"Main\r\nserver\n", "Main server"},
      {"  Acme   Dental  ", "Acme Dental"},
      {"Acme\x01\x1f" "Dental", "Acme Dental"},
      {"a<b>c|d*e", "a b c d e"},
      {"C:\\Users\\Shop", "C Users Shop"},
      // Characters allowed in names stay, also beyond ASCII.
      {"Müller & Söhne (Süd)", "Müller & Söhne (Süd)"},
      {"Café.Bar_1-2'3", "Café.Bar_1-2'3"},
      {"Zahnarztpraxis \xE6\x97\xA5\xE6\x9C\xAC", "Zahnarztpraxis \xE6\x97\xA5\xE6\x9C\xAC"},
      {"del\x7fkept", "del\x7fkept"},
      // Unicode white space counts as white space.
      {"Acme\xC2\xA0" "Dental", "Acme Dental"},
      {"Acme \xC2\xA0 Dental", "Acme Dental"},
      {"\xC2\xA0" "Acme\xC2\x85", "Acme"},
      {"Acme\xE2\x80\x83" "Dental", "Acme Dental"},   // em space
      {"Acme\xE3\x80\x80" "Dental", "Acme Dental"},   // ideographic space
      {"Acme\xE2\x80\xAF" "Dental", "Acme Dental"},   // narrow no-break space
      {"\xC2\xA0\xE2\x80\x80", "Tarvenhold"},
      // Look-alikes of white space that are not white space stay.
      {"zero\xE2\x80\x8Bwidth", "zero\xE2\x80\x8Bwidth"},  // zero width space
      {"\xC2\xA9 Acme", "\xC2\xA9 Acme"},
      // Broken UTF-8 is never taken for white space.
      {"x\xE2\x80" "Ay", "x\xE2\x80" "Ay"},
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.in), c.want) << "input: " << c.in;
}

TEST(SafeName, ResultIsAlwaysSafeAndStable) {
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  std::string out = safeName(all);
  for (char c : out) {
    EXPECT_GE(static_cast<unsigned char>(c), 32u);
    EXPECT_EQ(std::string("<>:\"/\\|?*").find(c), std::string::npos) << c;
  }
  EXPECT_EQ(out.find("  "), std::string::npos);
  EXPECT_NE(out.front(), ' ');
  EXPECT_NE(out.back(), ' ');
  // Applying it again changes nothing.
  EXPECT_EQ(safeName(out), out);
}

}  // namespace
}  // namespace tv
