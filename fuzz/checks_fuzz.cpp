// What the setup script printed: the checks line and the output's tail. The
// checks read from a line are read again the same when written as the last
// line; the tail is a suffix of the trimmed output within its
// limit, not begun inside a character where it was cut (the input's first
// byte chooses the limit).
#include <string>

#include "agent/setup/setup_output.h"
#include "base/text.h"
#include "fuzz_check.h"

using namespace tv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view output = fuzz::asText(data, size);

  auto checks = readChecksLine(output);
  if (checks && *checks) {
    OJson line = OJson::array();
    for (const Check& c : **checks) line.push_back(toJson(c));
    std::string more = std::string(output) + "\n" + std::string(kChecksPrefix) + dumpJson(line, false) + "\n";
    auto again = readChecksLine(more);
    // A line past the length limit would end the reading before the added one.
    if (output.size() < kMaxOutputLine) {
      FUZZ_CHECK(again && *again, "the checks written as the last line were not read");
      FUZZ_CHECK(**again == **checks, "the checks read back differ");
    }
  } else if (!checks) {
    FUZZ_CHECK(checks.error().text().starts_with("reading setup results: "));
  }

  size_t limit = size ? static_cast<unsigned char>(output[0]) * 4 : 400;
  std::string tail = outputTail(output, limit);
  std::string_view trimmed = trimSpace(output);
  FUZZ_CHECK(tail.size() <= limit);
  FUZZ_CHECK(trimmed.ends_with(tail), "the tail is no suffix of the output");
  if (trimmed.size() <= limit) FUZZ_CHECK(tail == trimmed);
  if (trimmed.size() > limit && !tail.empty()) FUZZ_CHECK((static_cast<unsigned char>(tail[0]) & 0xC0) != 0x80, "the tail starts inside a character");
  return 0;
}
