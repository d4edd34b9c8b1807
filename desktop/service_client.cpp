#include "desktop/service_client.h"

#include "base/format.h"

namespace tv::desktop {

ServiceClient::ServiceClient(ServiceClientOptions opts)
    : opts_(std::move(opts)), http_(platform::newHttpClient(opts_.timeout)) {}

Result<void> ServiceClient::request(std::string_view method, std::string_view path, const Json* body, Json* answer) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = opts_.baseURL + std::string(path);
  if (body) req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  req.headers = {{"Content-Type", "application/json"}, {"X-Tarvenhold", "1"}};
  auto res = http_->post(Context::background(), req, opts_.maxBody);
  if (!res) return fail(Error(kServiceNotRunning).withCause(res.error()));

  if (res->status < 300) {
    if (!answer) return {};
    auto parsed = parseJson(res->body);
    if (!parsed) return fail(Error::wrap("reading the service's answer", parsed.error()));
    *answer = std::move(*parsed);
    return {};
  }
  std::string message;
  if (auto parsed = parseJson(res->body); parsed && parsed->is_object()) {
    (void)JsonIn(*parsed).get("error", message).result();
  }
  if (message.empty()) message = sprintf("the service answered %d", res->status);
  return fail(Error(message).withCode(res->status));
}

Result<ServiceStatus> ServiceClient::fetchStatus() {
  Json answer;
  TV_CHECK(request("GET", "/api/status", nullptr, &answer));
  return readServiceStatus(answer);
}

}  // namespace tv::desktop
