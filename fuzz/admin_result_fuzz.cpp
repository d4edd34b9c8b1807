// The desktop app's reading of the administrator step's result file: any
// content. The last line is what counts: an accepted answer is that line, an
// object with "ok" true; a refused one gives a message for people. A result
// written from what was read reads back the same.
#include <string>

#include "base/text.h"
#include "desktop/bridge.h"
#include "fuzz_check.h"
#include "shared/admin_result.h"

using namespace tv;
using desktop::parseResult;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content = fuzz::asText(data, size);
  auto line = parseResult(content);
  if (line) {
    FUZZ_CHECK(line->find('\n') == std::string::npos, "more than the last line came back");
    FUZZ_CHECK(trimSpace(content).ends_with(*line), "what came back is not the last line");
    auto r = parseAdminResult(*line);
    FUZZ_CHECK(r && r->OK);
  } else {
    FUZZ_CHECK(!line.error().text().empty());
  }

  auto r = parseAdminResult(content);
  if (!r) return 0;
  std::string written = dumpJson(toJson(*r), false);
  auto again = parseAdminResult(written);
  FUZZ_CHECK(again.has_value(), "a written result does not read back: %s", written.c_str());
  FUZZ_CHECK(again->OK == r->OK && again->Error == r->Error && again->Membership == r->Membership,
             "the result read back differs: %s", written.c_str());
  return 0;
}
