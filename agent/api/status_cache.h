// The body of "GET /api/status", kept between requests. Taking a snapshot
// and writing its JSON cost far more than serving the request, so the body
// is made again only when what it shows has changed: a membership's record
// or status, the computer's name, or the join under way. Every request
// shares the one body.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "shared/records.h"

namespace tv {

class Engine;

namespace api {

class StatusCache {
 public:
  // The computer's name is read through hostName, at most once a second of
  // the clock's time (again at once should the clock go back).
  StatusCache(Engine& engine, std::function<std::string()> hostName, Clock& clock);

  // The status answer's body as it stands now; the same object as before
  // while nothing it shows has changed.
  std::shared_ptr<const std::string> body();

  // A join of the Business ID is under way from now until joinEnded with the
  // same ID; the status shows the latest one that has not ended as "joining".
  void joinStarted(const std::string& businessID);
  void joinEnded(const std::string& businessID);

 private:
  const std::string& deviceName();  // under mu_

  Engine& engine_;
  std::function<std::string()> hostName_;
  Clock& clock_;

  std::mutex mu_;
  std::shared_ptr<const std::string> body_;
  uint64_t count_ = 0;             // the engine's change count that body_ was checked against
  std::vector<MemberView> shown_;  // the memberships in body_
  std::string shownDevice_;        // the computer's name in body_
  std::vector<std::string> joins_;  // the joins under way, oldest first
  std::string shownJoining_;        // the join in body_
  std::string device_;             // the computer's name as last read
  SysTime deviceRead_{};           // when it was read
  bool deviceKnown_ = false;
};

}  // namespace api
}  // namespace tv
