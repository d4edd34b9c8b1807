// The bridge's state: snapshots, refreshes and their pushes, the busy marker,
// and the two actions that need no administrator.
#include "desktop/bridge.h"

#include <algorithm>
#include <cctype>

#include "build_config.h"
#include "desktop_config.h"
#include "platform/host.h"

namespace tv::desktop {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

Bridge::Bridge(BridgeOptions opts)
    : opts_(std::move(opts)),
      appVersion_(opts_.appVersion.empty() ? std::string(build::kVersion) : opts_.appVersion),
      platform_(opts_.platform.empty() ? lower(platform::osName()) : opts_.platform),
      service_(opts_.service) {
  if (opts_.remoteClientPage.empty()) opts_.remoteClientPage = std::string(build::kRemoteClientPage);
}

void Bridge::setListener(Listener listener) {
  std::lock_guard lock(mu_);
  listener_ = std::move(listener);
}

Result<void> Bridge::serviceRequest(std::string_view method, std::string_view path, const Json* body, Json* answer) {
  return service_.request(method, path, body, answer);
}

Result<ServiceStatus> Bridge::fetchServiceStatus() { return service_.fetchStatus(); }

Snapshot Bridge::build(uint64_t* order) {
  Snapshot s;
  s.AppVersion = appVersion_;
  s.Platform = platform_;
  s.RemoteClient = opts_.system.remoteClientAvailable && opts_.system.remoteClientAvailable();
  // Read on every refresh, so that a change made by the app itself (the
  // first start turns it on) reaches the page.
  if (opts_.system.launchAtLogin) {
    if (auto on = opts_.system.launchAtLogin()) s.LaunchAtLogin = *on;
  }
  if (auto st = fetchServiceStatus()) {
    s.ServiceRunning = true;
    s.ServiceVersion = st->Version;
    s.ServiceOutdated = serviceOutdated(appVersion_, st->Version);
    s.Service = std::move(*st);
  } else {
    s.ServiceProblem = anotherProgram(st.error());
  }
  std::lock_guard lock(mu_);
  s.Busy = busy_;
  s.Update = update_;
  if (order) *order = ++nextOrder_;
  return s;
}

Snapshot Bridge::snapshot() { return build(nullptr); }

Snapshot Bridge::refresh() {
  uint64_t order = 0;
  Snapshot s = build(&order);
  std::string json = dumpJson(toJson(s), false);

  std::lock_guard push(pushMu_);
  Listener listener;
  {
    std::lock_guard lock(mu_);
    // Refreshes overlap; one whose marker and offer were read before those of
    // the snapshot already stored is older and is not stored over it.
    if (order < lastOrder_) return s;
    lastOrder_ = order;
    if (json == lastJSON_) return s;
    last_ = s;
    lastJSON_ = std::move(json);
    listener = listener_;
  }
  if (listener) listener(s);
  return s;
}

Snapshot Bridge::lastSnapshot() {
  std::lock_guard lock(mu_);
  return last_;
}

void Bridge::setBusy(std::string marker) {
  {
    std::lock_guard lock(mu_);
    busy_ = std::move(marker);
  }
  refresh();
}

Result<Membership> Bridge::membership(const std::string& id) {
  Snapshot s = refresh();
  if (s.Service) {
    for (const auto& m : s.Service->Memberships) {
      if (m.ID == id) return m;
    }
  }
  return fail("that business isn't on this device any more");
}

Snapshot Bridge::State() { return refresh(); }

Result<void> Bridge::SetOn(const std::string& id, bool on) {
  Json body = {{"id", id}, {"paused", !on}};
  auto r = serviceRequest("POST", "/api/pause", &body, nullptr);
  refresh();
  return r;
}

Result<void> Bridge::RunSetup(const std::string& id) {
  Json body = {{"id", id}};
  return serviceRequest("POST", "/api/setup", &body, nullptr);
}

}  // namespace tv::desktop
