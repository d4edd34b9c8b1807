// The running service: protects the data directory, makes sure the
// administrator token exists, starts the engine and serves the local API
// until it is stopped.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agent/api/api.h"
#include "agent/engine/engine.h"
#include "base/log.h"
#include "platform/service.h"

namespace tv {

struct ProgramOptions {
  // How long requests in progress may take to finish when stopping.
  Duration stopGrace = std::chrono::seconds(5);
  // When the local API can't listen (another program holds its port), it
  // tries again after this wait, doubled after each failure up to
  // listenRetryMost, so that it takes the port back once it is free.
  Duration listenRetryFirst = std::chrono::seconds(1);
  Duration listenRetryMost = std::chrono::seconds(30);
  // Makes the local API server; newAPIServer unless a test says otherwise.
  std::function<std::unique_ptr<APIServer>(Engine&, std::string token)> makeAPI;
};

class Program : public platform::ServiceProgram {
 public:
  Program(std::filesystem::path dir, Engine& engine, Logf logf, ProgramOptions opts = {});
  ~Program() override;

  // Starts serve on a task of its own and returns at once.
  Result<void> start() override;
  // Shuts the local API down (requests in progress get stopGrace to finish),
  // then stops the engine.
  Result<void> stop() override;

  // The work of the running service; returns once stop has shut the API
  // down (the engine keeps running until stop).
  void serve();

 private:
  std::filesystem::path dir_;
  Engine& engine_;
  Logf logf_;
  ProgramOptions opts_;

  // Listens and serves until stopped, trying again while it can't.
  void keepServing(APIServer& api);

  std::mutex mu_;  // guards api_ and stopping_
  std::condition_variable stopped_;
  std::shared_ptr<APIServer> api_;
  bool stopping_ = false;
  std::thread serving_;
};

}  // namespace tv
