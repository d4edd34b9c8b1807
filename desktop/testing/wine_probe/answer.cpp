#include "desktop/testing/wine_probe/answer.h"

#include <windows.h>

#include <string>

namespace tv::probe {

void printLine(const Json& answer) {
  std::string line = answer.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  // Straight to the handle: the bytes go out unchanged, whatever the console's code page.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  for (size_t at = 0; at < line.size(); at += written) {
    if (!WriteFile(out, line.data() + at, static_cast<DWORD>(line.size() - at), &written, nullptr) || !written) break;
  }
}

int fail(std::string_view utf8Message) { return fail(Json::object(), utf8Message); }

int fail(Json answer, std::string_view utf8Message) {
  answer["error"] = utf8Message;
  printLine(answer);
  return 1;
}

}  // namespace tv::probe
