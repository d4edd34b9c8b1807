// Requests to the agent's local API.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "desktop/snapshot.h"
#include "platform/http_client.h"

namespace tv::desktop {

inline constexpr const char* kServiceNotRunning = "the Tarvenhold service isn't running";

struct ServiceClientOptions {
  // Fixed: the app does not follow the agent's address variable.
  std::string baseURL = "http://127.0.0.1:47800";
  // For the whole exchange, connecting and answering together.
  Duration timeout = std::chrono::seconds(4);
  // The most of an answer that is read; the rest is not.
  size_t maxBody = 4 << 20;
};

// The text of a request's error when another program answered in the
// service's place ("Another program … is using Tarvenhold's port"); empty for
// any other error.
std::string anotherProgram(const Error& e);

class ServiceClient {
 public:
  explicit ServiceClient(ServiceClientOptions opts = {});

  // One request: "GET" or "POST", a path beginning with "/", a value sent as
  // the JSON body (keys in alphabetical order) or null, and where to put the
  // answer's JSON on success or null. No answer at all gives "the Tarvenhold
  // service isn't running"; an answer from a program that isn't the service
  // (platform/service_listener.h: one read of the system's socket table per
  // request) gives "Another program (NAME, PID N) is using Tarvenhold's port"
  // and nothing of the answer; an answer of 300 or more gives its "error"
  // text, else "the service answered <status>".
  Result<void> request(std::string_view method, std::string_view path, const Json* body, Json* answer);

  // "GET /api/status", read as the app keeps it.
  Result<ServiceStatus> fetchStatus();

 private:
  // The program on the service's port is the service.
  Result<void> checkListener();

  ServiceClientOptions opts_;
  std::shared_ptr<platform::HttpClient> http_;
};

}  // namespace tv::desktop
