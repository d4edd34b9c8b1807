// The local API's HTTP server on Boost.Beast: one I/O thread for every
// connection, handlers that may wait (join, leave, pause) on tasks of their
// own, and a shutdown that lets the requests in progress finish within a
// grace. Any local program may connect, so nothing a client does can hold
// the server's memory or connections for long: headers and bodies have
// deadlines, the read buffer a maximum (chunk-size lines and trailers
// included), and the number of connections a cap.
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/api/api.h"
#include "agent/api/endpoint.h"
#include "agent/api/routes.h"
#include "base/format.h"
#include "base/text.h"
#include "base/task_group.h"

namespace tv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// The most a connection's read buffer holds: the headers, the largest body
// of a route and room for chunk-size lines; a line or trailer part that
// doesn't fit ends the request.
constexpr size_t kReadBufferLimit = kHeaderLimit + 32 * 1024;
// Chunk extensions carry nothing we use: a request may have this many bytes
// of them in all.
constexpr size_t kChunkExtensionLimit = 4096;

std::optional<std::string_view> header(const http::fields& f, http::field name) {
  auto it = f.find(name);
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header(const http::fields& f, std::string_view name) {
  auto it = f.find(beast::string_view(name.data(), name.size()));
  if (it == f.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& srv, tcp::socket socket);
  ~Session();
  void start(uint64_t id) {
    id_ = id;
    error_code ec;
    localAddress_ = api::endpointText(stream_.socket().local_endpoint(ec));
    readHeader();
  }
  // At the start of a shutdown: a connection waiting for its next request ends.
  void closeIfIdle() {
    if (idle_) close();
  }
  // At the end of the grace: everything ends.
  void abort() {
    if (request_) request_->cancel();
    close();
  }
  // For the cap on connections (on the I/O thread): whether it is still open,
  // and whether closing it would cut off a handler at work.
  bool open() const { return !closed_; }
  bool handlerRunning() const { return waiting_; }
  void evict() { close(); }

 private:
  void readHeader();
  void onHeader(error_code ec);
  void readBody(const api::Route& route);
  void run(const api::Route& route, std::optional<std::string> body);
  void watchPeer();
  void answer(api::Answer a, bool closeAfter);
  void onWritten(error_code ec, bool keep);
  void endRequest();
  void close();

  Server& srv_;
  uint64_t id_ = 0;
  std::string localAddress_;  // where the connection came in, as host:port
  beast::tcp_stream stream_;
  beast::flat_buffer buf_{kReadBufferLimit};
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> full_;
  // Counts the chunk extensions of the body being read; the parser holds it
  // by reference.
  std::function<void(std::uint64_t, beast::string_view, error_code&)> onChunk_;
  size_t chunkExtensions_ = 0;
  std::shared_ptr<void> out_;  // the answer being written
  bool closed_ = false;
  bool idle_ = false;
  bool inRequest_ = false;
  bool head_only_ = false;     // a HEAD request: headers without the body
  bool keepAlive_ = false;
  bool waiting_ = false;       // a handler runs on its task
  unsigned version_ = 11;
  std::optional<Cancelable> request_;  // the context of a request on a task
};

class Server final : public APIServer {
 public:
  Server(Engine& engine, std::string token, APIServerOptions opts)
      : token_(std::move(token)), opts_(opts), routes_(api::routeTable(engine, token_)), acceptor_(io_) {}

  ~Server() override {
    (void)shutdown(Duration::zero());
    tasks_.wait();
  }

  Result<void> listen() override {
    std::string addr = apiAddr();
    api::HostPort hp = api::splitHostPort(addr);
    std::lock_guard lock(mu_);
    if (closing_) return fail("the server is shut down");
    if (acceptor_.is_open()) return fail("already listening on " + address_);
    error_code ec;
    tcp::resolver resolver(io_);
    auto found = resolver.resolve(std::string(hp.host), std::string(hp.port), tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) {
      return fail(sprintf("listening on %s: %s", addr, ec ? lowerFirst(ec.message()) : "no address"));
    }
    tcp::endpoint ep = found.begin()->endpoint();
    acceptor_.open(ep.protocol(), ec);
#ifdef TV_LISTEN_REUSE_ADDRESS
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      acceptor_.close(ignored);
      return fail(sprintf("listening on %s: %s", addr, lowerFirst(ec.message())));
    }
    address_ = api::endpointText(acceptor_.local_endpoint(ec));
    return {};
  }

  Result<void> serve() override {
    {
      std::lock_guard lock(mu_);
      if (closing_) return {};
      if (!acceptor_.is_open()) return fail("the server is not listening");
      if (serving_) return fail("the server is already serving");
      serving_ = true;
    }
    auto work = asio::make_work_guard(io_);
    io_.restart();
    accept();
    io_.run();
    std::lock_guard lock(mu_);
    serving_ = false;
    served_.notify_all();
    if (serveError_) {
      // Serving ended by itself: the port is given up, so that listen may
      // take it again.
      error_code ignored;
      acceptor_.close(ignored);
      address_.clear();
      return fail(*std::exchange(serveError_, std::nullopt));
    }
    return {};
  }

  Result<void> shutdown(Duration grace) override {
    std::unique_lock lock(mu_);
    if (closing_) return {};
    closing_ = true;
    if (!serving_) {
      error_code ignored;
      acceptor_.close(ignored);
      return {};
    }
    // No new connections; connections between requests end now.
    asio::post(io_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
      retry_.cancel();
      for (auto& s : live()) s->closeIfIdle();
    });
    bool finished = drained_.wait_for(lock, grace, [&] { return active_ == 0; });
    // Whatever is left is cut off; serve then returns.
    asio::post(io_, [this] {
      for (auto& s : live()) s->abort();
      io_.stop();
    });
    served_.wait(lock, [&] { return !serving_; });
    if (!finished) return fail(Error("shutting down: requests still in progress", ErrorKind::DeadlineExceeded));
    return {};
  }

  std::string address() const override {
    std::lock_guard lock(mu_);
    return address_;
  }

  // For the sessions.
  asio::io_context& io() { return io_; }
  const std::vector<api::Route>& routes() const { return routes_; }
  const std::string& token() const { return token_; }
  Duration headerTimeout() const { return opts_.headerTimeout; }
  Duration bodyTimeout() const { return opts_.bodyTimeout; }
  TaskGroup& tasks() { return tasks_; }
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }
  uint64_t add(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    sessions_.emplace(id, s);
    return id;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    sessions_.erase(id);
  }
  void requestBegan() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void requestEnded() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) drained_.notify_all();
  }

 private:
  std::vector<std::shared_ptr<Session>> live() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Session>> out;
    for (auto& [id, w] : sessions_) {
      if (auto s = w.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  // Below the cap on connections, or brought below it by closing the oldest
  // connection that is not waiting for its handler; false when none can go.
  bool makeRoom() {
    std::vector<std::shared_ptr<Session>> open;
    for (auto& s : live()) {
      if (s->open()) open.push_back(std::move(s));
    }
    if (open.size() < opts_.maxConnections) return true;
    for (auto& s : open) {  // oldest first: the map is ordered by arrival
      if (!s->handlerRunning()) {
        s->evict();
        return true;
      }
    }
    return false;
  }

  void accept() {
    acceptor_.async_accept(io_, [this](error_code ec, tcp::socket socket) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        // Running out of descriptors or memory passes; anything else ends serving.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
            ec == boost::system::errc::too_many_files_open_in_system) {
          retry_.expires_after(std::chrono::milliseconds(100));
          retry_.async_wait([this](error_code wec) {
            if (!wec) accept();
          });
          return;
        }
        std::lock_guard lock(mu_);
        serveError_ = Error("accepting connections: " + lowerFirst(ec.message()));
        io_.stop();
        return;
      }
      error_code ignored;
      if (!makeRoom()) {
        // Every connection waits for its handler: this one can't be served.
        socket.close(ignored);
        accept();
        return;
      }
      socket.set_option(tcp::no_delay(true), ignored);
      auto s = std::make_shared<Session>(*this, std::move(socket));
      s->start(add(s));
      accept();
    });
  }

  const std::string token_;
  const APIServerOptions opts_;
  const std::vector<api::Route> routes_;

  mutable std::mutex mu_;
  std::condition_variable drained_, served_;
  bool closing_ = false;
  bool serving_ = false;
  int active_ = 0;
  std::optional<Error> serveError_;
  std::string address_;
  uint64_t nextId_ = 1;
  std::map<uint64_t, std::weak_ptr<Session>> sessions_;

  TaskGroup tasks_;
  // Last, so that it goes first: the connections it still holds remove
  // themselves from the members above.
  asio::io_context io_{1};
  asio::ip::tcp::acceptor acceptor_;
  asio::steady_timer retry_{io_};
};

Session::Session(Server& srv, tcp::socket socket) : srv_(srv), stream_(std::move(socket)) {}

Session::~Session() {
  srv_.remove(id_);
  if (inRequest_) srv_.requestEnded();
  if (request_) request_->cancel();
}

void Session::close() {
  closed_ = true;
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
}

void Session::endRequest() {
  if (inRequest_) {
    inRequest_ = false;
    srv_.requestEnded();
  }
}

void Session::readHeader() {
  idle_ = true;
  head_.emplace();
  head_->header_limit(kHeaderLimit);
  stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv_.headerTimeout()));
  http::async_read_header(stream_, buf_, *head_,
                          [self = shared_from_this()](error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(error_code ec) {
  idle_ = false;
  stream_.expires_never();
  if (ec) {
    // A client that went away, was too slow or was cut off gets no answer;
    // one that sent something that isn't HTTP is told so.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof || !stream_.socket().is_open()) {
      close();
      return;
    }
    srv_.requestBegan();
    inRequest_ = true;
    keepAlive_ = false;
    head_only_ = false;
    version_ = 11;
    if (ec == http::error::header_limit) {
      answer(api::Answer{.status = 431, .contentType = "text/plain; charset=utf-8",
                         .body = "request headers too large\n"},
             true);
    } else {
      answer(api::Answer{.status = 400, .contentType = "text/plain; charset=utf-8", .body = "bad request\n"}, true);
    }
    return;
  }
  srv_.requestBegan();
  inRequest_ = true;
  const auto& req = head_->get();
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  std::string_view method(req.method_string().data(), req.method_string().size());
  head_only_ = method == "HEAD";
  const bool bodyUnread = !head_->is_done();

  // The guard: one Host header of a loopback name with the API's port.
  std::optional<std::string_view> host = header(req, http::field::host);
  if (req.count(http::field::host) > 1) host.reset();
  const std::string addr = apiAddr();  // read afresh: its port is the one to expect
  api::HostPort own = api::splitHostPort(addr);
  if (!api::guardPasses(method, host, header(req, "X-Tarvenhold"), own.port)) {
    answer(api::forbiddenAnswer(), bodyUnread);
    return;
  }

  std::string_view target(req.target().data(), req.target().size());
  std::string_view path = target.substr(0, target.find('?'));
  bool pathKnown = false;
  std::string allowed;
  const api::Route* route = api::findRoute(srv_.routes(), method, path, &pathKnown, &allowed);
  if (!route) {
    api::Answer a = pathKnown ? api::Answer{.status = 405, .contentType = "text/plain; charset=utf-8",
                                            .body = "method not allowed\n", .allow = allowed}
                              : api::Answer{.status = 404, .contentType = "text/plain; charset=utf-8",
                                            .body = "404 page not found\n"};
    answer(std::move(a), bodyUnread);
    return;
  }
  // The administrator check looks at the headers only: the body of a
  // request that fails it is never read.
  if (route->admin && !api::adminPasses(header(req, http::field::authorization), srv_.token())) {
    answer(api::unauthorizedAnswer(), bodyUnread);
    return;
  }
  if (route->bodyLimit == 0 || !bodyUnread) {
    // No body expected, or none sent; an unexpected body is not read, so the
    // connection can't carry another request.
    if (bodyUnread) keepAlive_ = false;
    run(*route, route->bodyLimit == 0 ? std::nullopt : std::optional<std::string>(std::string()));
    return;
  }
  readBody(*route);
}

void Session::readBody(const api::Route& route) {
  // A declared length over the limit is refused before anything is read;
  // the parser checks chunked bodies as they come.
  if (auto declared = head_->content_length(); declared && *declared > route.bodyLimit) {
    keepAlive_ = false;
    run(route, std::nullopt);
    return;
  }
  const auto& req = head_->get();
  const bool expectContinue = beast::iequals(req[http::field::expect], "100-continue");
  full_.emplace(std::move(*head_));
  head_.reset();
  full_->body_limit(route.bodyLimit);
  chunkExtensions_ = 0;
  onChunk_ = [this](std::uint64_t, beast::string_view extensions, error_code& ec) {
    chunkExtensions_ += extensions.size();
    if (chunkExtensions_ > kChunkExtensionLimit) ec = http::error::bad_chunk_extension;
  };
  full_->on_chunk_header(onChunk_);
  // The body, and an interim answer before it, must come within the deadline.
  stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv_.bodyTimeout()));
  auto read = [self = shared_from_this(), &route] {
    http::async_read(self->stream_, self->buf_, *self->full_, [self, &route](error_code ec, size_t) {
      self->stream_.expires_never();
      if (ec == http::error::body_limit) {
        // Over the limit: the handler hears of it, the rest is never read.
        self->keepAlive_ = false;
        self->run(route, std::nullopt);
        return;
      }
      if (ec.category() == http::make_error_code(http::error::body_limit).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        // A body that breaks the rules of HTTP or ours (too much beside its
        // payload): told so, and the connection ends.
        self->answer(api::Answer{.status = 400, .contentType = "text/plain; charset=utf-8", .body = "bad request\n"},
                     true);
        return;
      }
      if (ec) {
        self->endRequest();
        self->close();
        return;
      }
      self->run(route, std::move(self->full_->get().body()));
    });
  };
  if (!expectContinue) {
    read();
    return;
  }
  auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
  http::async_write(stream_, *cont, [self = shared_from_this(), cont, read](error_code ec, size_t) {
    if (ec) {
      self->endRequest();
      self->close();
      return;
    }
    read();
  });
}

void Session::run(const api::Route& route, std::optional<std::string> body) {
  if (!route.blocking) {
    answer(route.handle(Context::background(), body ? std::optional<std::string_view>(*body) : std::nullopt,
                        localAddress_),
           !keepAlive_);
    return;
  }
  // The request's own context ends when the client goes away or the server
  // gives up on it.
  request_ = withCancel(Context::background());
  waiting_ = true;
  watchPeer();
  srv_.tasks().go([self = shared_from_this(), &route, body = std::move(body), ctx = request_->ctx] {
    api::Answer a = route.handle(ctx, body ? std::optional<std::string_view>(*body) : std::nullopt, self->localAddress_);
    asio::post(self->srv_.io(), [self, a = std::move(a)]() mutable {
      self->waiting_ = false;
      error_code ignored;
      self->stream_.socket().cancel(ignored);  // ends watchPeer
      if (self->request_) self->request_->cancel();
      if (!self->stream_.socket().is_open()) {
        self->endRequest();
        return;
      }
      self->answer(std::move(a), !self->keepAlive_);
    });
  });
}

void Session::watchPeer() {
  stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
    if (!self->waiting_ || ec == asio::error::operation_aborted) return;
    error_code aec;
    size_t n = self->stream_.socket().available(aec);
    // Readable with nothing to read: the client closed its side.
    if (ec || aec || n == 0) {
      if (self->request_) self->request_->cancel();
    }
  });
}

// The status line and headers of an answer, as Beast would write them for
// the same fields (in the order they are set), written by hand: the hot
// route's answer then needs no fields container and no serializer.
std::string answerHead(const api::Answer& a, unsigned version, bool keep, size_t length) {
  std::string h;
  h.reserve(128 + a.contentType.size() + a.allow.size());
  h += "HTTP/";
  h += static_cast<char>('0' + version / 10);
  h += '.';
  h += static_cast<char>('0' + version % 10);
  h += ' ';
  h += std::to_string(a.status);
  h += ' ';
  auto reason = http::obsolete_reason(static_cast<http::status>(a.status));
  h.append(reason.data(), reason.size());
  h += "\r\nContent-Type: ";
  h += a.contentType;
  if (a.noStore) h += "\r\nCache-Control: no-store";
  if (!a.allow.empty()) {
    h += "\r\nAllow: ";
    h += a.allow;
  }
  // HTTP/1.1 keeps a connection unless told otherwise; 1.0 only when told.
  if (version >= 11 && !keep) h += "\r\nConnection: close";
  if (version < 11 && keep) h += "\r\nConnection: keep-alive";
  h += "\r\nContent-Length: ";
  h += std::to_string(length);
  h += "\r\n\r\n";
  return h;
}

void Session::answer(api::Answer a, bool closeAfter) {
  bool keep = keepAlive_ && !closeAfter && !srv_.closing();
  // A client that doesn't take its answer in is cut off.
  stream_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv_.bodyTimeout()));
  // The body is sent from where it lies: a shared body is never copied.
  struct Out {
    std::shared_ptr<const std::string> body;
    std::string head;
  };
  auto out = std::make_shared<Out>();
  out->body = a.shared ? std::move(a.shared) : std::make_shared<const std::string>(std::move(a.body));
  out->head = answerHead(a, version_, keep, out->body->size());
  out_ = out;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(out->head),
                                            head_only_ ? asio::const_buffer() : asio::buffer(*out->body)};
  asio::async_write(stream_, buffers,
                    [self = shared_from_this(), keep](error_code ec, size_t) { self->onWritten(ec, keep); });
}

void Session::onWritten(error_code ec, bool keep) {
  stream_.expires_never();
  out_.reset();
  full_.reset();
  endRequest();
  if (ec || !keep || srv_.closing()) {
    close();
    return;
  }
  readHeader();
}

}  // namespace

std::unique_ptr<APIServer> newAPIServer(Engine& engine, std::string token, APIServerOptions opts) {
  return std::make_unique<Server>(engine, std::move(token), opts);
}

}  // namespace tv
