// apiCall: one request to the running service over loopback HTTP.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.h"
#include "agent/api/routes.h"

namespace tv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr const char* kNotRunning = "the Tarvenhold service isn't running";
constexpr size_t kAnswerLimit = 64 * 1024 * 1024;

// The exchange itself; any failure means no answer came.
Result<http::response<http::string_body>> exchange(http::request<http::string_body>& req, const std::string& addr,
                                                   Duration limit) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  error_code failed;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  beast::flat_buffer buf;

  api::HostPort hp = api::splitHostPort(addr);
  tcp::resolver resolver(io);
  auto found = resolver.resolve(std::string(hp.host), std::string(hp.port), tcp::resolver::numeric_service, failed);
  if (failed) return fail("resolving " + addr + ": " + failed.message());

  // Every step runs under the one deadline of the whole exchange.
  stream.expires_at(deadline);
  stream.async_connect(found, [&](error_code ec, const tcp::endpoint&) {
    if (ec) {
      failed = ec;
      return;
    }
    stream.expires_at(deadline);
    http::async_write(stream, req, [&](error_code ec, size_t) {
      if (ec) {
        failed = ec;
        return;
      }
      stream.expires_at(deadline);
      http::async_read(stream, buf, parser, [&](error_code ec, size_t) { failed = ec; });
    });
  });
  io.run();
  error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  if (failed) return fail(failed.message());
  return parser.release();
}

}  // namespace

Result<void> apiCall(std::string_view method, std::string_view path, std::string_view token, const OJson* body,
                     Json* answer, Duration limit) {
  const std::string addr = apiAddr();
  http::request<http::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(path.data(), path.size()));
  req.version(11);
  req.set(http::field::host, addr);
  req.set(http::field::content_type, "application/json");
  req.set("X-Tarvenhold", "1");
  if (!token.empty()) req.set(http::field::authorization, "Bearer " + std::string(token));
  if (body) req.body() = dumpJson(*body, false);
  req.keep_alive(false);
  req.prepare_payload();

  auto res = exchange(req, addr, limit);
  if (!res) return fail(Error(kNotRunning).withCause(res.error()));

  // One JSON value of the body; a body that isn't JSON gives none.
  auto raw = api::firstJsonValue(res->body());
  const int status = static_cast<int>(res->result_int());
  if (status < 300) {
    if (!answer) return {};
    if (!raw) return fail(Error::wrap("reading the answer", raw.error()));
    *answer = std::move(*raw);
    return {};
  }
  std::string message;
  if (raw) (void)JsonIn(*raw).get("error", message).result();
  if (message.empty()) {
    auto reason = http::obsolete_reason(static_cast<http::status>(status));
    message = std::to_string(status);
    if (reason != "<unknown-status>") message += " " + std::string(reason.data(), reason.size());
  }
  return fail(Error(message).withCode(status));
}

}  // namespace tv
