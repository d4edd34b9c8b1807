// The local API: HTTP/1.1 on the loopback address through which the desktop
// app and the command line talk to the running service. A guard in front of
// every route accepts only loopback host names with the API's own port and
// the header "X-Tarvenhold: 1" on anything but GET; joining and leaving also
// need the administrator token from "admin.token" in the data directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace tv {

class Engine;

// The API address as host:port: TARVENHOLD_API when set and not empty, else
// "127.0.0.1:47800". Read afresh on every call.
std::string apiAddr();
// The port of apiAddr(); none when it names no port from 1 to 65535.
std::optional<int64_t> apiPort();

// A fresh administrator token of 64 hexadecimal characters, written to
// "admin.token" in the data directory (mode 0600) over whatever file was
// there: the service makes a new one at every start.
Result<std::string> ensureAdminToken(const std::filesystem::path& dataDir);
// The token in "admin.token", trimmed; never creates one. Lack of rights
// gives "administrator permission is needed"; other failures come back as
// they are (a missing file is of kind NotFound).
Result<std::string> readAdminToken(const std::filesystem::path& dataDir);

struct APIServerOptions {
  // How long a client has to send a request's headers.
  Duration headerTimeout = std::chrono::seconds(10);
  // How long it then has to send the body, and to take in the answer.
  Duration bodyTimeout = std::chrono::seconds(10);
  // Connections open at once. At the cap a new connection closes the oldest
  // one that is not waiting for its handler (a stalled or idle one), so that
  // a program that opens many and stalls can't keep the status from others.
  size_t maxConnections = 256;
};

// The HTTP server of the local API, made by newAPIServer, not yet listening.
// listen, serve and shutdown may be called from different threads.
class APIServer {
 public:
  virtual ~APIServer() = default;
  // Binds apiAddr() as read now; fails when the port is taken.
  virtual Result<void> listen() = 0;
  // Serves until shutdown (blocking; call it on a task of its own). Gives
  // nothing after an orderly shutdown, an error when serving could not go
  // on (or never listened).
  virtual Result<void> serve() = 0;
  // Stops accepting, waits up to grace for the requests in progress, then
  // closes every connection. An error when the grace ran out first.
  virtual Result<void> shutdown(Duration grace) = 0;
  // The host:port bound; empty before listen.
  virtual std::string address() const = 0;
};

// The server over the engine; the token is fixed for the server's life (an
// empty token refuses every join and leave).
std::unique_ptr<APIServer> newAPIServer(Engine& engine, std::string token, APIServerOptions opts = {});

// One request to the running service at apiAddr(): method "GET" or "POST",
// path beginning with "/", the administrator token or "", a body to send as
// JSON or nullptr, and where to put the answer's JSON on success or nullptr.
// A service that doesn't answer gives "the Tarvenhold service isn't running"
// (of kind Unavailable); an answer of 300 or more gives its "error" text,
// else its status line, of the kind its "problem" names and with the code of
// its "portalStatus" (without a problem: its own status).
Result<void> apiCall(std::string_view method, std::string_view path, std::string_view token, const OJson* body,
                     Json* answer, Duration limit = std::chrono::seconds(60));

}  // namespace tv
