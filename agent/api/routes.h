// What the local API answers, apart from the HTTP plumbing: the guard, the
// administrator check and the route table with its handlers.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace tv {

class Engine;

namespace api {

// One answer: status, content type, body, and for 405 the allowed methods.
struct Answer {
  int status = 200;
  std::string_view contentType;  // a text that lives as long as the program
  std::string body;
  bool noStore = false;  // "Cache-Control: no-store"
  std::string allow;
  // A body shared with other answers, sent in place of body when set.
  std::shared_ptr<const std::string> shared;
};

// The first JSON value of a text; what follows it is ignored.
Result<Json> firstJsonValue(std::string_view text);

Answer jsonAnswer(int status, const OJson& value);
Answer errorAnswer(int status, std::string_view message);

// Why a step that went to the portal failed, as the error's chain tells it:
// the first error, outermost first, of a kind with a problem key gives that
// key, one with the portal's status (its code) gives "portal-refused" for a
// 4xx status and "portal-failed" for 3xx and 5xx. Empty when none applies.
struct PortalProblem {
  std::string_view key;
  std::optional<long> status;  // the portal's answer's status, when it answered
};
PortalProblem portalProblem(const Error& e);

// An error answer of a step that may have gone to the portal: "error" the
// error's whole text, "problem" and "portalStatus" when they apply.
Answer stepErrorAnswer(int status, const Error& e);
Answer forbiddenAnswer();

// The request's Host header split into host and port; a Host without a port
// gives an empty host.
struct HostPort {
  std::string_view host, port;
};
HostPort splitHostPort(std::string_view hostHeader);

// Whether a request may go further: a loopback host name with the API's
// port, and on any method but GET the header "X-Tarvenhold: 1". custom is
// nullopt when that header is absent.
bool guardPasses(std::string_view method, std::optional<std::string_view> host,
                 std::optional<std::string_view> custom, std::string_view apiPort);

// Whether the Authorization header carries the server's token (an empty
// server token lets nobody in). Compared in constant time.
bool adminPasses(std::optional<std::string_view> authorization, std::string_view token);
Answer unauthorizedAnswer();

// The service's proof that it holds the administrator token, for a client's
// challenge on a connection to the address the service listens on (as
// host:port): HMAC-SHA256 keyed by the token over both, in hexadecimal. A
// program that holds the port in the service's place can't make it, and
// since the address is part of it, a program that passes the challenge on
// to the service elsewhere gets a proof the client refuses.
std::string serviceProof(std::string_view token, std::string_view address, std::string_view challenge);
// Whether two texts are equal, taking the same time wherever they differ.
bool sameInConstantTime(std::string_view a, std::string_view b);

// A route's handler gets the request's context, its body (nullopt when the
// body was over the route's limit) and the address (host:port) on which the
// server took the connection.
using Handler = std::function<Answer(const Context& ctx, std::optional<std::string_view> body,
                                     std::string_view localAddress)>;

struct Route {
  std::string_view method;
  std::string_view path;
  bool admin = false;      // the administrator check runs first
  size_t bodyLimit = 0;    // bytes; 0 reads no body
  bool blocking = false;   // may wait on the portal or a runner: runs on a task of its own
  Handler handle;
};

// The routes over the engine; the token answers the service's proof.
std::vector<Route> routeTable(Engine& engine, std::string token);

// The route for a method and path; nullptr with *pathKnown telling whether
// another method is listed for the path (405) or none is (404).
const Route* findRoute(const std::vector<Route>& routes, std::string_view method, std::string_view path,
                       bool* pathKnown, std::string* allowed);

}  // namespace api
}  // namespace tv
