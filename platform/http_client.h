// An HTTPS client for the portal: POST a body, get the status and at most a
// given number of body bytes back. One client serves the agent's whole run.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

struct HttpRequest {
  std::string method = "POST";  // or "GET", which sends no body
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Whether sending the request twice does no harm. Only such a request may
  // go on a kept-alive connection, where the transport resends it when that
  // connection turns out to be closed; any other request goes on a fresh
  // connection that is closed after it, and is sent at most once.
  bool idempotent = false;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // at most maxBody bytes; the rest is not read
};

// The cause of a failed request whose answer's body ended early: fewer bytes
// than its Content-Length, a chunked body without its last chunk, or a time
// limit or a failure while it was read. Such an answer is never used. (A body
// longer than maxBody is cut on purpose: that answer is its first maxBody bytes.)
inline constexpr std::string_view kAnswerCut = "answer cut short";

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The request's method (POST unless it says GET). Fails when no answer arrives: name not resolved, connection refused,
  // TLS failure, time-out, or the context ended (then the cause is of kind
  // Canceled or DeadlineExceeded). A redirect is not followed: it is an answer.
  // TLS is verified against the system's roots; when SSL_CERT_FILE names a
  // file, its certificates are trusted as well. Safe for concurrent callers.
  virtual Result<HttpResponse> post(const Context& ctx, const HttpRequest& req, size_t maxBody) = 0;
};

// Every request also ends after overallLimit (connecting and answering together).
std::shared_ptr<HttpClient> newHttpClient(Duration overallLimit = std::chrono::seconds(20));

// "300ms", "20s": a limit as the error texts show it.
std::string limitText(Duration d);

}  // namespace tv::platform
