// apiCall: one request to the running service over loopback HTTP. A call
// that carries the administrator token first has the service prove, on the
// same connection, that it holds the token: a program that took the port in
// the service's place never sees it.
#include <array>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.h"
#include "agent/api/endpoint.h"
#include "agent/api/routes.h"
#include "base/format.h"
#include "base/sha256.h"
#include "build_config.h"
#include "platform/random.h"
#include "shared/admin_result.h"
#include "platform/service_listener.h"

namespace tv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kNotRunning = "the Tarvenhold service isn't running";
constexpr size_t kAnswerLimit = 64 * 1024 * 1024;

// One connection to the service; every step runs under the one deadline of
// the whole call, and any failure means no answer came.
class Connection {
 public:
  explicit Connection(Duration limit)
      : deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit)) {}
  ~Connection() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  Result<void> connect(const std::string& addr) {
    api::HostPort hp = api::splitHostPort(addr);
    tcp::resolver resolver(io_);
    error_code failed;
    auto found = resolver.resolve(std::string(hp.host), std::string(hp.port), tcp::resolver::numeric_service, failed);
    if (failed) return fail("resolving " + addr + ": " + failed.message());
    stream_.expires_at(deadline_);
    stream_.async_connect(found, [&](error_code ec, const tcp::endpoint&) { failed = ec; });
    TV_CHECK(run(failed));
    remote_ = stream_.socket().remote_endpoint(failed);
    peer_ = api::endpointText(remote_);
    if (failed) return fail(failed.message());
    return {};
  }

  Result<http::response<http::string_body>> roundTrip(http::request<http::string_body>& req) {
    error_code failed;
    stream_.expires_at(deadline_);
    http::async_write(stream_, req, [&](error_code ec, size_t) { failed = ec; });
    TV_CHECK(run(failed));
    http::response_parser<http::string_body> parser;
    parser.body_limit(kAnswerLimit);
    stream_.expires_at(deadline_);
    http::async_read(stream_, buf_, parser, [&](error_code ec, size_t) { failed = ec; });
    TV_CHECK(run(failed));
    return parser.release();
  }

  // The address connected to, as host:port and as an endpoint.
  const std::string& peer() const { return peer_; }
  const tcp::endpoint& remote() const { return remote_; }

 private:
  Result<void> run(const error_code& failed) {
    io_.restart();
    io_.run();
    if (failed) return fail(failed.message());
    return {};
  }

  asio::io_context io_;
  beast::tcp_stream stream_{io_};
  beast::flat_buffer buf_;
  std::chrono::steady_clock::time_point deadline_;
  std::string peer_;
  tcp::endpoint remote_;
};

http::request<http::string_body> newRequest(std::string_view method, std::string_view path, const std::string& addr,
                                            std::string body, bool keepAlive) {
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(path.data(), path.size()));
  req.version(11);
  req.set(http::field::host, addr);
  req.set(http::field::content_type, "application/json");
  req.set("X-Tarvenhold", "1");
  req.body() = std::move(body);
  req.keep_alive(keepAlive);
  req.prepare_payload();
  return req;
}

// No answer from the service: of kind Unavailable, the cause kept.
Error notRunning(Error cause) { return Error(kNotRunning, ErrorKind::Unavailable).withCause(std::move(cause)); }

// The error of an answer of 300 or more: its "error" text, else its status
// line. Its "problem" becomes the error's kind; the code is the portal's
// status when the answer names one ("portalStatus"), none for another
// problem, else the answer's status.
Error answerError(int status, const Result<Json>& raw) {
  std::string message, problem;
  int64_t portalStatus = 0;
  if (raw) (void)JsonIn(*raw).get("error", message).get("problem", problem).get("portalStatus", portalStatus).result();
  if (message.empty()) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    message = std::to_string(status);
    if (reason != "<unknown-status>") message += " " + std::string(reason.data(), reason.size());
  }
  Error e(message, problemKind(problem));
  if (portalStatus > 0) return e.withCode(portalStatus);
  if (e.kind() != ErrorKind::Other) return e;
  return e.withCode(status);
}

// Has the program at the other end prove that it holds the token.
Result<void> proveService(Connection& conn, const std::string& addr, std::string_view token) {
  std::array<std::byte, 32> raw{};
  TV_CHECK(platform::secureRandom(raw));
  std::string challenge = hexText(raw);
  auto req = newRequest("POST", "/api/proof", addr, dumpJson(OJson{{"challenge", challenge}}, false), true);
  auto res = conn.roundTrip(req);
  if (!res) return fail(notRunning(res.error()));

  auto unproven = [&](const Error& cause) {
    return fail(Error::wrap(sprintf("the program listening on %s could not prove that it is the Tarvenhold "
                                    "service, so the administrator token was not sent",
                                    addr),
                            cause));
  };
  auto body = api::firstJsonValue(res->body());
  const int status = static_cast<int>(res->result_int());
  if (status >= 300) return unproven(answerError(status, body));
  std::string proof;
  if (body) (void)JsonIn(*body).get("proof", proof).result();
  if (!api::sameInConstantTime(proof, api::serviceProof(token, conn.peer(), challenge))) {
    return unproven(Error("its proof is wrong"));
  }
  if (!res->keep_alive()) return unproven(Error("it closed the connection"));
  return {};
}

}  // namespace

Result<void> apiCall(std::string_view method, std::string_view path, std::string_view token, const OJson* body,
                     Json* answer, Duration limit) {
  const std::string addr = apiAddr();
  Connection conn(limit);
  if (auto c = conn.connect(addr); !c) return fail(notRunning(c.error()));
  // Who accepted the connection, before anything is sent or believed: a
  // request in progress still gets its answer when the service stops after it.
  TV_CHECK(platform::checkServiceListener(conn.remote().address().to_string(), conn.remote().port(),
                                          platform::kAgentServiceName, platform::listenerRule(build::kDevBuild)));
  if (!token.empty()) TV_CHECK(proveService(conn, addr, token));

  auto req = newRequest(method, path, addr, body ? dumpJson(*body, false) : std::string(), false);
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + std::string(token));
  auto res = conn.roundTrip(req);
  if (!res) return fail(notRunning(res.error()));

  // One JSON value of the body; a body that isn't JSON gives none.
  auto raw = api::firstJsonValue(res->body());
  const int status = static_cast<int>(res->result_int());
  if (status < 300) {
    if (!answer) return {};
    if (!raw) return fail(Error::wrap("reading the answer", raw.error()));
    *answer = std::move(*raw);
    return {};
  }
  return fail(answerError(status, raw));
}

}  // namespace tv
