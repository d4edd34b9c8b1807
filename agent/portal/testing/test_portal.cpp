// The plain HTTP side of the test portal, on Boost.Beast with one thread.
#include "agent/portal/testing/test_portal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <mutex>
#include <thread>

#include "agent/portal/testing/tls_front.h"
#include "base/text.h"

namespace tv::testportal {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

struct TestPortal::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::unique_ptr<TlsFront> front;

  mutable std::mutex mu;
  std::map<std::string, std::function<Reply(const Request&)>> handlers;
  std::vector<Request> received;
  uint64_t connections = 0;  // accepted so far; only the io thread counts

  Reply answer(const Request& req) {
    std::function<Reply(const Request&)> handler;
    {
      std::lock_guard lock(mu);
      received.push_back(req);
      if (auto it = handlers.find(pathOf(req.target)); it != handlers.end()) handler = it->second;
    }
    if (!handler) return Reply{.status = 404, .body = R"({"error":"no handler for this path"})"};
    return handler(req);
  }

  asio::awaitable<void> serve(tcp::socket socket, uint64_t connection) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::system::error_code ec;
      http::request_parser<http::string_body> parser;
      parser.body_limit(64 << 20);
      co_await http::async_read(socket, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      auto& in = parser.get();
      Request req;
      req.method = std::string(in.method_string());
      req.target = std::string(in.target());
      for (const auto& field : in) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      req.body = in.body();
      req.connection = connection;
      bool keepAlive = in.keep_alive();

      Reply reply = answer(req);
      asio::steady_timer timer(socket.get_executor());
      if (reply.never) {
        // Hold the connection until the portal stops.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (reply.hangUp) co_return;  // the socket closes as it goes out of scope
      if (!reply.raw.empty()) {
        co_await asio::async_write(socket, asio::buffer(reply.raw), asio::redirect_error(asio::use_awaitable, ec));
        co_return;
      }
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      while (reply.hold && !reply.hold->isSet()) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      http::response<http::string_body> out{static_cast<http::status>(reply.status), in.version()};
      bool typed = false;
      for (const auto& [k, v] : reply.headers) {
        out.set(k, v);
        typed = typed || equalFold(k, "Content-Type");
      }
      if (!typed) out.set(http::field::content_type, "application/json");
      out.body() = std::move(reply.body);
      out.keep_alive(keepAlive);
      out.prepare_payload();
      co_await http::async_write(socket, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) co_return;
    }
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket), ++connections), asio::detached);
    }
  }
};

Result<std::unique_ptr<TestPortal>> TestPortal::start(Options options) {
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("test portal: listen: " + ec.message());
  uint16_t httpPort = impl->acceptor.local_endpoint().port();

  auto front = startTlsFront(httpPort, options.untrustedCertificate, unusedPort);
  if (!front) return fail(Error::wrap("test portal", front.error()));
  impl->front = std::move(*front);

  asio::co_spawn(impl->io, impl->acceptLoop(), asio::detached);
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  return std::unique_ptr<TestPortal>(new TestPortal(std::move(impl)));
}

TestPortal::TestPortal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestPortal::~TestPortal() {
  impl_->front.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string TestPortal::url() const { return "https://127.0.0.1:" + std::to_string(impl_->front->port()); }
std::string TestPortal::localhostUrl() const { return "https://localhost:" + std::to_string(impl_->front->port()); }
std::string TestPortal::caFile() const { return impl_->front->caFile(); }
void TestPortal::trustInThisProcess() const { setCertFileVariable(caFile()); }

void TestPortal::on(std::string path, Reply reply) {
  on(std::move(path), [reply](const Request&) { return reply; });
}

void TestPortal::on(std::string path, std::function<Reply(const Request&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[std::move(path)] = std::move(handler);
}

std::vector<Request> TestPortal::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

size_t TestPortal::count(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& r : impl_->received) n += pathOf(r.target) == path;
  return n;
}

uint16_t unusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace tv::testportal
