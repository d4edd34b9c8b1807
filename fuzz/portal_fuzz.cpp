// The portal's answers to a join and a heartbeat, as raw HTTP bytes (status
// line, headers, body) served on loopback to the agent's own HTTP client and
// portal client. The input is the join's answer, a line "====", and the
// heartbeat's answer (one answer alone serves both). A join that succeeds has
// what a membership needs; a heartbeat's configuration writes and reads back
// the same.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "agent/portal/portal.h"
#include "fuzz_check.h"
#include "platform/http_client.h"

using namespace tv;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Answers every request on a loopback port with the bytes set last, then
// closes the connection.
class AnswerServer {
 public:
  AnswerServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }
  uint16_t port() const { return port_; }
  void set(std::string answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s(io_);
      acceptor_.accept(s, ec);
      if (ec) continue;
      // The request: headers, then as many body bytes as they announce.
      asio::streambuf buf;
      size_t head = asio::read_until(s, buf, "\r\n\r\n", ec);
      if (ec) continue;
      std::string headers(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + head);
      size_t length = 0;
      if (auto at = headers.find("Content-Length: "); at != std::string::npos) {
        length = std::stoul(headers.substr(at + 16));
      }
      if (buf.size() - head < length) asio::read(s, buf, asio::transfer_exactly(length - (buf.size() - head)), ec);
      std::string answer;
      {
        std::lock_guard lock(mu_);
        answer = answer_;
      }
      asio::write(s, asio::buffer(answer), ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::string answer_;
};

AnswerServer& server() {
  static AnswerServer* s = new AnswerServer();  // never ended: its thread serves until exit
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static portal::Client client(platform::newHttpClient(std::chrono::seconds(5)));
  auto parts = fuzz::splitParts(fuzz::asText(data, size), "====");
  std::string url = "http://127.0.0.1:" + std::to_string(server().port()) + "/";
  Context ctx = Context::background();

  server().set(std::string(parts[0]));
  auto joined = client.joinPortal(ctx, url, "ACME", "HT58-VKQC", "front desk", "linux", "0.2.1");
  if (joined) {
    FUZZ_CHECK(joined->SiteID != 0 && !joined->LoginServer.empty() && !joined->AuthKey.empty());
  } else {
    FUZZ_CHECK(!joined.error().text().empty());
  }

  server().set(std::string(parts.size() > 1 ? parts[1] : parts[0]));
  portal::HeartbeatRequest req;
  req.SiteID = 42;
  req.Secret = "s3cret";
  auto beat = client.sendHeartbeat(ctx, url, req);
  if (beat) {
    OJson written = toJson(beat->Config);
    auto reread = fromJsonText<Config>(dumpJson(written, false));
    FUZZ_CHECK(reread.has_value(), "a configuration written does not read back: %s", reread.error().text().c_str());
    FUZZ_CHECK(*reread == beat->Config, "the configuration read back differs: %s", dumpJson(written, false).c_str());
  } else {
    FUZZ_CHECK(!beat.error().text().empty());
  }
  return 0;
}
