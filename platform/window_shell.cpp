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

Result<WebMessageCall> readWebMessage(std::string_view message) {
  auto m = parseJson(message);
  if (!m || !m->is_object()) return fail("the page's message is not a JSON object");
  auto id = m->find("id");
  auto method = m->find("method");
  auto params = m->find("params");
  if (id == m->end() || !id->is_string() || method == m->end() || *method != std::string(kShellCallName) ||
      params == m->end() || !params->is_array()) {
    return fail("the page's message is not a call");
  }
  auto call = readPageCall(params->dump());
  if (!call) return fail(call.error());
  return WebMessageCall{id->get<std::string>(), std::move(*call)};
}

std::string replyMessage(const std::string& id, bool ok, const std::string& value) {
  return "{\"id\":" + dumpJson(OJson(id), false) + ",\"status\":" + (ok ? "0" : "1") +
         ",\"result\":" + replyValue(ok, value) + "}";
}

std::string eventMessage(const std::string& name, const std::string& json) {
  return "{\"event\":" + dumpJson(OJson(name), false) + ",\"value\":" + json + "}";
}

}  // namespace tv::platform::shell_detail
