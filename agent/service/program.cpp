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
  logf_("Tarvenhold service %s listening on %s", std::string(build::kVersion), "http://" + apiAddr());

  {
    // A server shut down before it listens must never listen.
    std::lock_guard lock(mu_);
    if (stopping_) return;
  }
  auto served = api->listen();
  if (served) served = api->serve();
  if (!served) logf_("local API: %v", served.error());
}

Result<void> Program::stop() {
  std::shared_ptr<APIServer> api;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    api = api_;
  }
  if (api) (void)api->shutdown(opts_.stopGrace);
  // serve may still be starting the engine: let it finish, so that every
  // runner it launched is stopped below.
  if (serving_.joinable() && serving_.get_id() != std::this_thread::get_id()) serving_.join();
  engine_.Stop();
  return {};
}

}  // namespace tv
