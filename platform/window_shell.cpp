#include "platform/window_shell.h"

#include "base/json.h"

namespace tv::platform::shell_detail {

Result<PageCall> readPageCall(std::string_view message) {
  auto params = parseJson(message);
  if (!params || !params->is_array() || params->empty() || !(*params)[0].is_string()) {
    return fail("the call names no method");
  }
  PageCall call{(*params)[0].get<std::string>(), ""};
  params->erase(params->begin());
  call.argsJson = params->dump();
  return call;
}

std::string replyValue(bool ok, const std::string& value) {
  if (ok) return value.empty() ? "null" : value;
  return dumpJson(OJson(value), false);
}

std::string eventScript(const std::string& name, const std::string& json) {
  return "window.__tarvenholdEvent && window.__tarvenholdEvent(" + dumpJson(OJson(name), false) + ", " + json + ")";
}

}  // namespace tv::platform::shell_detail
