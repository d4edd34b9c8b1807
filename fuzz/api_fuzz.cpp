// The local API's routes over a real engine, with the fake overlay network and
// a portal stand-in that accepts every join (echoing the business ID it was
// sent) and every heartbeat and leave. The input is up to eight requests,
// each a line "METHOD PATH" and its body, separated by lines "====". Every
// answer is one the API gives (200, 400 with an error, 503), in JSON where it
// says so; afterwards the status lists distinct memberships, and what the
// engine saved is what it listed.
#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "agent/api/routes.h"
#include "agent/engine/engine.h"
#include "agent/portal/portal.h"
#include "fuzz_check.h"
#include "overlay/testing/fake_node.h"
#include "platform/env.h"
#include "platform/http_client.h"

using namespace tv;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr size_t kMostRequests = 8;

class StubPortal final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> post(const Context&, const platform::HttpRequest& req, size_t) override {
    OJson config = OJson::object();
    config["serverAddress"] = "100.64.0.1";
    config["serverName"] = "OFFICE";
    config["serverOnline"] = true;
    OJson answer = OJson::object();
    if (req.url.ends_with("/api/agent/join")) {
      std::string business;
      if (auto sent = parseJson(req.body)) (void)JsonIn(*sent).get("businessId", business).result();
      int n = ++sites_;
      answer["siteId"] = n;
      answer["siteName"] = "Site " + std::to_string(n);
      answer["role"] = "branch";
      answer["hostname"] = "branch-" + std::to_string(n);
      answer["businessId"] = business;
      answer["businessName"] = business + " Ltd";
      answer["loginServer"] = "https://login.example";
      answer["authKey"] = "tskey-" + std::to_string(n);
      answer["agentSecret"] = "secret-" + std::to_string(n);
      answer["config"] = config;
    } else if (req.url.ends_with("/api/agent/heartbeat")) {
      answer["config"] = config;
    }
    return platform::HttpResponse{.status = 200, .body = dumpJson(answer, false)};
  }

 private:
  std::atomic<int> sites_{0};
};

// What the answer sends: its own body or the one it shares.
std::string bodyOf(const api::Answer& a) { return a.shared ? *a.shared : a.body; }

void checkAnswer(const api::Answer& a, std::string_view request) {
  std::string req(request.substr(0, 200));
  FUZZ_CHECK(a.status == 200 || a.status == 400 || a.status == 503, "status %d for %s", a.status, req.c_str());
  if (a.contentType != "application/json") return;
  std::string body = bodyOf(a);
  auto j = parseJson(body);
  FUZZ_CHECK(j && j->is_object(), "an answer that is no JSON object for %s: %s", req.c_str(), body.c_str());
  if (a.status != 200) {
    const Json* e = findKey(*j, "error");
    FUZZ_CHECK(e && e->is_string() && !e->get<std::string>().empty(), "an error without words for %s", req.c_str());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path& dir = fuzz::freshFolder();
  fs::create_directories(dir / "Public" / "Desktop");
  platform::setEnv("PUBLIC", (dir / "Public").string());

  auto net = std::make_shared<overlay::testing::FakeNetwork>();
  EngineOptions opts;
  opts.makeNode = net->factory();
  opts.portal = std::make_shared<portal::Client>(std::make_shared<StubPortal>());
  auto engine = newEngine(dir / "data", Logf(), opts);
  FUZZ_CHECK(engine->Start().has_value());
  auto routes = api::routeTable(*engine, std::string(kToken));
  Context ctx = Context::background();

  auto parts = fuzz::splitParts(fuzz::asText(data, size), "====");
  for (size_t i = 0; i < parts.size() && i < kMostRequests; ++i) {
    std::string_view part = parts[i];
    size_t eol = part.find('\n');
    std::string_view line = part.substr(0, eol);
    std::string_view body = eol == std::string_view::npos ? std::string_view() : part.substr(eol + 1);
    size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    bool pathKnown = false;
    std::string allowed;
    const api::Route* route = api::findRoute(routes, line.substr(0, space), line.substr(space + 1), &pathKnown, &allowed);
    if (!route) continue;
    std::optional<std::string_view> given;
    if (route->bodyLimit > 0 && body.size() <= route->bodyLimit) given = body;
    if (route->bodyLimit == 0) given = std::string_view();
    checkAnswer(route->handle(ctx, given, "127.0.0.1:47800"), part);
  }

  // The status: distinct memberships, each as the engine saved it.
  const api::Route* status = nullptr;
  bool pathKnown = false;
  std::string allowed;
  status = api::findRoute(routes, "GET", "/api/status", &pathKnown, &allowed);
  FUZZ_CHECK(status != nullptr);
  auto answer = status->handle(ctx, std::string_view(), "127.0.0.1:47800");
  std::string body = bodyOf(answer);
  auto listed = fromJsonText<StatusResponse>(body);
  FUZZ_CHECK(listed.has_value(), "the status does not read: %s", body.c_str());
  std::set<std::string> ids;
  for (const auto& m : listed->Memberships) FUZZ_CHECK(ids.insert(m.ID).second, "%s listed twice", m.ID.c_str());

  engine->Stop();
  engine.reset();
  StateStore store(dir / "data");
  auto saved = store.Load();
  FUZZ_CHECK(saved.has_value(), "the saved state does not load: %s", saved.error().text().c_str());
  std::set<std::string> savedIDs;
  for (const auto& m : saved->Memberships.value_or(std::vector<std::shared_ptr<Membership>>{})) savedIDs.insert(m->ID);
  FUZZ_CHECK(savedIDs == ids, "the saved memberships differ from those listed");
  return 0;
}
