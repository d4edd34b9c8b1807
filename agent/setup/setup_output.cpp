#include "agent/setup/setup_output.h"

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace tv {

Result<std::optional<std::vector<Check>>> readChecksLine(std::string_view output) {
  std::optional<std::vector<Check>> last;
  while (!output.empty()) {
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxOutputLine) break;

    line = trimSpace(line);
    if (!line.starts_with(kChecksPrefix)) continue;
    line.remove_prefix(kChecksPrefix.size());
    auto decoded = [&]() -> Result<std::vector<Check>> {
      Json j = TV_TRY(parseJson(line));
      List<Check> checks;
      TV_CHECK(readValue(j, checks));
      return checks ? std::move(*checks) : std::vector<Check>();
    }();
    if (!decoded) return fail(errorf("reading setup results: %w", decoded.error()));
    last = std::move(*decoded);
  }
  return last;
}

std::string outputTail(std::string_view output, size_t limit) {
  output = trimSpace(output);
  if (output.size() > limit) {
    output.remove_prefix(output.size() - limit);
    // Not halfway into a character: skip the continuation bytes of a cut one.
    while (!output.empty() && (static_cast<unsigned char>(output.front()) & 0xC0) == 0x80) output.remove_prefix(1);
  }
  return std::string(output);
}

}  // namespace tv
