/*
 * Runs a scripted HTTP server on a loopback port the system picks. One thread runs the accept
 * loop, and each connection gets its own thread that reads one request, logs it and answers with
 * the handler for its path. One mutex guards the handlers, the log and the socket and thread
 * lists. The destructor wakes hanging replies, closes the acceptor, joins the loop, then shuts
 * open sockets so blocked reads return before it joins each connection thread.
 */
#include "desktop/testing/fake_service.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace tv::desktop::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct FakeService::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread loop;
  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::map<std::string, std::function<Reply(const Received&)>> handlers;
  std::vector<Received> log;
  std::vector<std::shared_ptr<tcp::socket>> open;
  std::vector<std::thread> conns;

  void serve(std::shared_ptr<tcp::socket> sock) {
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    boost::system::error_code ec;
    http::read(*sock, buf, req, ec);
    if (ec) return;
    Received r{std::string(req.method_string()), std::string(req.target()), req.body(),
               std::string(req[http::field::content_type]), std::string(req["X-Tarvenhold"])};
    std::string path = r.target.substr(0, r.target.find('?'));
    std::function<Reply(const Received&)> handler;
    {
      std::lock_guard lock(mu);
      log.push_back(r);
      if (auto it = handlers.find(path); it != handlers.end()) handler = it->second;
    }
    // The handler runs outside the lock, so it may call on() or received() without deadlocking.
    Reply reply = handler ? handler(r) : Reply{404, R"({"error":"no such route"})"};
    if (reply.hang) {
      std::unique_lock lock(mu);
      // A hanging reply holds its thread until the destructor sets stopping; the predicate also
      // covers a wake that came before the wait.
      stopped.wait(lock, [&] { return stopping; });
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
    res.set(http::field::content_type, reply.contentType);
    res.body() = std::move(reply.body);
    // One request per connection: the response says close and the socket is shut after writing.
    res.keep_alive(false);
    res.prepare_payload();
    http::write(*sock, res, ec);
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  void accept() {
    auto sock = std::make_shared<tcp::socket>(io);
    acceptor.async_accept(*sock, [this, sock](boost::system::error_code ec) {
      if (ec) return;
      {
        std::lock_guard lock(mu);
        // Recorded under the lock, so the destructor, which joins the loop first, sees every
        // socket and thread started here.
        open.push_back(sock);
        conns.emplace_back([this, sock] { serve(sock); });
      }
      accept();
    });
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->accept();
  impl_->loop = std::thread([this] { impl_->io.run(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  // The close runs on the loop's thread; the pending accept then ends with an error, its handler
  // returns without accepting again, and run() has no work left.
  asio::post(impl_->io, [this] { impl_->acceptor.close(); });
  impl_->loop.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(impl_->mu);
    for (auto& s : impl_->open) {
      boost::system::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
    }
    conns.swap(impl_->conns);
  }
  for (auto& t : conns) t.join();
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

void FakeService::on(const std::string& path, std::function<Reply(const Received&)> handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

void FakeService::on(const std::string& path, Reply reply) {
  on(path, [reply](const Received&) { return reply; });
}

std::vector<Received> FakeService::received() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace tv::desktop::testing
