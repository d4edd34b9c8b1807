/*
 * Sends the app's requests to the agent's local HTTP API and turns each outcome into a result: no
 * connection, an answer from another program, an error status, or JSON. Once anything answers,
 * request has checkListener confirm which program holds the port, using hostPort on the base
 * address, before the answer is read.
 */
#include "desktop/service_client.h"

#include <charconv>

#include "base/format.h"
#include "build_config.h"
#include "platform/service_listener.h"

namespace tv::desktop {

namespace {

// The numeric host and the port of "http://HOST:PORT" (an IPv6 host in brackets).
bool hostPort(std::string_view url, std::string& host, uint16_t& port) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return false;
  url.remove_prefix(scheme.size());
  url = url.substr(0, url.find('/'));
  size_t colon = url.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = url.substr(0, colon), p = url.substr(colon + 1);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // from_chars rejects an empty port, a value above 65535 and any trailing character.
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) return false;
  host = std::string(h);
  return true;
}

}  // namespace

ServiceClient::ServiceClient(ServiceClientOptions opts)
    : opts_(std::move(opts)), http_(platform::newHttpClient(opts_.timeout)) {}

Result<void> ServiceClient::request(std::string_view method, std::string_view path, const Json* body, Json* answer) {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = opts_.baseURL + std::string(path);
  if (body) req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  req.headers = {{"Content-Type", "application/json"}, {"X-Tarvenhold", "1"}};
  auto res = http_->post(Context::background(), req, opts_.maxBody);
  // Whatever the transport's failure, it becomes the not-running error, kept as its cause.
  if (!res) return fail(Error(kServiceNotRunning).withCause(res.error()));
  // Checked before the status or body is used, so an answer from another program yields only the
  // listener's error.
  TV_CHECK(checkListener());

  if (res->status < 300) {
    if (!answer) return {};
    auto parsed = parseJson(res->body);
    if (!parsed) return fail(Error::wrap("reading the service's answer", parsed.error()));
    *answer = std::move(*parsed);
    return {};
  }
  std::string message;
  // A body that can't be parsed, or one without a string "error", leaves the message empty; the
  // read's own error is dropped.
  if (auto parsed = parseJson(res->body); parsed && parsed->is_object()) {
    (void)JsonIn(*parsed).get("error", message).result();
  }
  if (message.empty()) message = sprintf("the service answered %d", res->status);
  return fail(Error(message).withCode(res->status));
}

Result<void> ServiceClient::checkListener() {
  std::string host;
  uint16_t port = 0;
  if (!hostPort(opts_.baseURL, host, port)) {
    return fail(sprintf("the service's address %q is not http://HOST:PORT", opts_.baseURL));
  }
  return platform::checkServiceListener(host, port, platform::kAgentServiceName,
                                        platform::listenerRule(build::kDevBuild));
}

std::string anotherProgram(const Error& e) { return platform::isAnotherProgram(e) ? e.text() : std::string(); }

Result<ServiceStatus> ServiceClient::fetchStatus() {
  Json answer;
  TV_CHECK(request("GET", "/api/status", nullptr, &answer));
  return readServiceStatus(answer);
}

}  // namespace tv::desktop
