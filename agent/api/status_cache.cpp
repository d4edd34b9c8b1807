#include "agent/api/status_cache.h"

#include "agent/engine/engine.h"
#include "build_config.h"
#include "platform/host.h"

namespace tv::api {

StatusCache::StatusCache(Engine& engine, std::function<std::string()> hostName, Clock& clock)
    : engine_(engine), hostName_(std::move(hostName)), clock_(clock) {}

const std::string& StatusCache::deviceName() {
  SysTime now = clock_.now();
  if (!deviceKnown_ || now < deviceRead_ || now - deviceRead_ >= std::chrono::seconds(1)) {
    device_ = hostName_();
    deviceRead_ = now;
    deviceKnown_ = true;
  }
  return device_;
}

std::shared_ptr<const std::string> StatusCache::body() {
  std::lock_guard lock(mu_);
  const std::string& device = deviceName();
  // Read before the snapshot, so that a body is never kept under a count
  // newer than what it shows.
  const uint64_t count = engine_.changeCount();
  const std::string joining = joins_.empty() ? std::string() : joins_.back();
  const bool sameAround = device == shownDevice_ && joining == shownJoining_;
  if (body_ && count == count_ && sameAround) return body_;

  std::vector<MemberView> views = engine_.Snapshot();
  count_ = count;
  // The engine's lock was taken, but often nothing that shows has changed
  // (a heartbeat with the same answer, a switch to the state it had).
  if (body_ && views == shown_ && sameAround) return body_;

  StatusResponse r;
  r.Version = std::string(build::kVersion);
  r.OS = platform::osName();
  r.DeviceName = device;
  r.DefaultPortal = std::string(build::kDefaultPortal);
  r.Memberships = std::move(views);
  r.Joining = joining;
  body_ = std::make_shared<const std::string>(dumpJson(toJson(r), false) + "\n");
  shown_ = std::move(r.Memberships);
  shownDevice_ = device;
  shownJoining_ = joining;
  return body_;
}

void StatusCache::joinStarted(const std::string& businessID) {
  std::lock_guard lock(mu_);
  joins_.push_back(businessID);
}

void StatusCache::joinEnded(const std::string& businessID) {
  std::lock_guard lock(mu_);
  // The latest of that ID goes: the others started before it and still run.
  for (auto it = joins_.rbegin(); it != joins_.rend(); ++it) {
    if (*it == businessID) {
      joins_.erase(std::next(it).base());
      return;
    }
  }
}

}  // namespace tv::api
