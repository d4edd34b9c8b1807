// The engine holds the saved memberships and keeps one runner per membership:
// a task that brings the membership's overlay node up, keeps it running and
// retries with a growing wait when it can't.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/server_ports.h"
#include "agent/engine/state.h"
#include "agent/engine/store.h"
#include "agent/setup/server_setup.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/event.h"
#include "base/task_group.h"
#include "base/log.h"
#include "overlay/node.h"
#include "platform/host.h"
#include "shared/records.h"

namespace tv {

class ForwardListener;  // one open forward's listener (forwards.h)
class DialGate;         // the forwards' dials through a node (forwards.h)

// The engine lock. Every change to the engine's records is made holding it,
// so it counts how often it was taken: while the count stands still, nothing
// that Snapshot reports has changed. Readers, and writers that find nothing
// to change, take it uncounted.
class CountingMutex {
 public:
  void lock() {
    m_.lock();
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!m_.try_lock()) return false;
    count_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  void unlock() { m_.unlock(); }
  // For readers that change nothing.
  std::mutex& uncounted() { return m_; }
  // Counts a change made under the uncounted lock.
  void changed() { count_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t count() const { return count_.load(std::memory_order_relaxed); }

 private:
  std::mutex m_;
  std::atomic<uint64_t> count_{0};
};
namespace portal {
class Client;
struct JoinResponse;
}

// Durations of the engine; tests shorten them or drive the clock.
struct EngineOptions {
  Clock* clock = &realClock();
  overlay::NodeFactory makeNode;          // makes a membership's overlay node
  std::shared_ptr<portal::Client> portal;  // the portal protocol over one HTTPS client
  Duration nodeStartTimeout = std::chrono::seconds(120);
  Duration firstRetry = std::chrono::seconds(5);
  Duration retryDoublingLimit = std::chrono::seconds(120);  // the wait doubles while shorter
  Duration heartbeatInterval = std::chrono::seconds(30);
  Duration forwardDialTimeout = std::chrono::seconds(20);  // a forward's connection to its target
  // A branch's connection to a main server the portal last reported offline:
  // long enough for a server that is back to answer, short enough that a
  // person isn't kept waiting for one that isn't.
  Duration offlineDialTimeout = std::chrono::seconds(4);
  Duration heartbeatTimeout = std::chrono::seconds(20);
  Duration probeTimeout = std::chrono::seconds(6);        // a branch's test connection to the main server
  Duration leavePortalTimeout = std::chrono::seconds(10);
  Duration logoutTimeout = std::chrono::seconds(10);       // the node's log-out when leaving
  SetupOptions setup = defaultSetupOptions();  // how a main server's setup script is written and run
  // The one port a main server carries without its administrator's leave.
  std::function<int()> remoteDesktopPort = platform::remoteDesktopPort;
  // The local API's ports, which a main server never carries.
  std::set<int64_t> localPorts = {47800};
};

inline constexpr std::string_view kConnectingMessage = "Connecting to the private network\u2026";

class Engine {
 public:
  Engine(std::filesystem::path dir, Logf logf, EngineOptions opts);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Loads the saved state and launches a runner for each membership.
  Result<void> Start();
  // Stops every runner, one after the other, waiting for each.
  void Stop();
  // Switches a membership off (true) or on (false).
  Result<void> SetPaused(std::string_view id, bool paused);
  // Every membership with its live status, earliest joined first.
  std::vector<MemberView> Snapshot();
  // Grows whenever something Snapshot reports may have changed; read it
  // before taking a snapshot to know later whether a new one is needed.
  uint64_t changeCount() const { return mu_.count(); }
  // Joins a business with a device code; the result is the new membership's view.
  Result<MemberView> Join(const Context& ctx, std::string_view portalAddress, std::string_view businessID,
                          std::string_view code, std::string_view deviceName);
  // Tells the portal, logs the node out and forgets the membership.
  Result<void> Leave(const Context& ctx, std::string_view id);
  // Starts a setup run for the membership, or for every membership when the
  // id is empty, in the background; returns at once.
  void RerunSetup(std::string_view id);

  // A copy of the membership with the ID.
  std::optional<Membership> membership(std::string_view id);
  // Starts the runner of a membership unless it has one.
  void launch(const std::string& id);
  // Stops the runner of a membership and waits until it has ended.
  void stop(const std::string& id);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  struct runner {
    std::string id;
    CancelFn cancel;
    std::shared_ptr<Event> done;
    bool removed = false;  // the portal removed the device; only the runner's task touches it
    // Guarded by the engine lock:
    std::shared_ptr<overlay::Node> srv;
    std::vector<std::shared_ptr<ForwardListener>> listeners;
    std::shared_ptr<DialGate> dials;  // the forwards' dials through srv
    Status status;
    bool setupAgain = false;  // a setup run is asked for while one is under way
    // Only the runner's own task touches these:
    std::optional<ServerPorts> carried;  // what a main server's forwards were made with
    std::set<std::pair<int64_t, std::string>> refusalsLogged;
    std::string settingsProblem;  // the settings file's fault, logged once
  };

  // Records the membership a join answer gives and saves it; on an error
  // nothing of it is kept and the caller tells the portal.
  Result<std::shared_ptr<Membership>> keepJoined(const std::string& portal, const portal::JoinResponse& answer);
  // Leave with the node of a runner that ended on removal (or none).
  Result<void> leave(const Context& ctx, const std::string& id, std::shared_ptr<overlay::Node> handed);

  // Opens the membership's forwards on the runner's node, replacing earlier
  // ones; the error lists the forwards that failed ("; " between them).
  Result<void> applyForwards(const Context& ctx, runner& r, const Membership& m);
  // Closes the runner's listeners; connections being carried go on.
  void closeListeners(runner& r);
  // The ports a main server may carry now (the settings file read again).
  ServerPorts serverPorts(runner& r);
  // A main server whose carried ports changed since its forwards were made
  // (its administrator edited the settings) opens them again.
  void refreshServerPorts(const Context& ctx, runner& r, const Membership& m);

  void setStatus(runner& r, const std::function<void(Status&)>& change);
  void run(const Context& ctx, runner& r);
  Result<void> session(const Context& ctx, runner& r);
  void pausedLoop(const Context& ctx, runner& r);
  // Sends one heartbeat; true when the portal says this device was removed.
  bool heartbeat(const Context& ctx, runner& r);
  // Beats at once and then at every tick until ctx ends or the portal
  // answers that the device was removed (the runner then ends and leaves).
  void heartbeatLoop(const Context& ctx, runner& r);
  // The setup step of the membership's role. Asked for while a run is under
  // way, one more run follows it, with the configuration of that moment.
  void runSetup(const Context& ctx, const std::string& id);
  void startSetup(const Context& ctx, const std::string& id);
  // The desktop shortcuts of every branch membership but this one.
  std::set<std::string> otherShortcuts(const std::string& id);
  Result<List<Check>> setupServer(const Context& ctx, const Membership& m);

  std::filesystem::path dir_;
  StateStore store_;
  Logf logf_;
  EngineOptions opts_;

  CountingMutex mu_;  // guards st_, runs_ and every runner's srv and status
  State st_;
  std::map<std::string, std::shared_ptr<runner>, std::less<>> runs_;

  // Ends with the engine: the parent of work that outlives its caller.
  Cancelable life_ = withCancel(Context::background());
  TaskGroup tasks_;  // setup runs and leaving on removal; last, so it ends first
};

// Makes an engine for the data directory; nothing is read and nothing starts.
std::unique_ptr<Engine> newEngine(std::filesystem::path dir, Logf logf, EngineOptions opts);

}  // namespace tv
