#include "agent/service/program.h"

#include "build_config.h"
#include "platform/protect.h"

namespace tv {

Program::Program(std::filesystem::path dir, Engine& engine, Logf logf, ProgramOptions opts)
    : dir_(std::move(dir)), engine_(engine), logf_(std::move(logf)), opts_(std::move(opts)) {
  if (!opts_.makeAPI) {
    opts_.makeAPI = [](Engine& e, std::string token) { return newAPIServer(e, std::move(token)); };
  }
}

Program::~Program() {
  if (serving_.joinable()) serving_.join();
}

Result<void> Program::start() {
  serving_ = std::thread([this] { serve(); });
  return {};
}

void Program::serve() {
  if (auto r = platform::protectDir(dir_); !r) logf_("protecting %s: %v", dir_.string(), r.error());
  std::string token;
  if (auto t = ensureAdminToken(dir_)) {
    token = std::move(*t);
  } else {
    logf_("admin token: %v", t.error());
  }
  std::shared_ptr<APIServer> api = opts_.makeAPI(engine_, std::move(token));
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // stopped before there was a server: nothing to serve
    api_ = api;
  }
  if (auto r = engine_.Start(); !r) logf_("start: %v", r.error());

  {
    // A server shut down before it listens must never listen.
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  keepServing(*api);
}

void Program::keepServing(APIServer& api) {
  Duration wait = opts_.listenRetryFirst;
  std::string problem;  // the last failure logged
  bool listened = false;
  while (true) {
    auto served = api.listen();
    if (served) {
      // Said once the port is ours: a second service that can't have it
      // never claims to listen.
      if (!listened) {
        logf_("Tarvenhold service %s listening on http://%s", std::string(build::kVersion), api.address());
      } else {
        logf_("local API: listening on http://%s again", api.address());
      }
      listened = true;
      problem.clear();
      wait = opts_.listenRetryFirst;
      served = api.serve();
    }
    std::unique_lock lock(mu_);
    if (stopping_ || served) return;
    // Logged once for each new cause, not at every try.
    if (served.error().text() != problem) {
      problem = served.error().text();
      logf_("local API: %v (trying again until it can)", served.error());
    }
    if (stopped_.wait_for(lock, wait, [&] { return stopping_; })) return;
    wait = std::min(wait * 2, opts_.listenRetryMost);
  }
}

Result<void> Program::stop() {
  logf_("Tarvenhold service stopping");
  std::shared_ptr<APIServer> api;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    api = api_;
  }
  stopped_.notify_all();
  if (api) (void)api->shutdown(opts_.stopGrace);
  // serve may still be starting the engine: let it finish, so that every
  // runner it launched is stopped below.
  if (serving_.joinable() && serving_.get_id() != std::this_thread::get_id()) serving_.join();
  engine_.Stop();
  return {};
}

}  // namespace tv
