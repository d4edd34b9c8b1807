#include "agent/service/service.h"

#include <memory>

#include "agent/api/api.h"
#include "agent/engine/engine.h"
#include "agent/portal/portal.h"
#include "agent/service/install.h"
#include "agent/service/logger.h"
#include "agent/service/program.h"
#include "overlay/real_node.h"
#include "platform/console.h"
#include "platform/http_client.h"
#include "platform/program_file.h"

namespace tv {

platform::ServiceSettings serviceSettings(const std::filesystem::path& program) {
  platform::ServiceSettings s;
  s.name = kServiceName;
  s.displayName = "Tarvenhold";
  s.description = "Connects this device to the private Tarvenhold networks of the businesses it belongs to.";
  s.program = program;
  s.arguments = {"run"};
  s.automaticStart = true;
  s.restartDelay = std::chrono::seconds(10);
  return s;
}

int runService(const std::filesystem::path& dir) {
  // Each forward and API connection is a descriptor: allow what the system does.
  platform::raiseOpenFileLimit();
  // Protected before the log or anything else goes in; serving protects again
  // and logs a failure.
  (void)protectServiceFolders(dir);
  auto log = newLogger(dir);
  Logf logf = log->logf();

  EngineOptions opts;
  opts.makeNode = overlay::realNodeFactory();
  opts.portal = std::make_shared<portal::Client>(platform::newHttpClient());
  // The local API answers whatever reaches 127.0.0.1: a main server never
  // carries its port, wherever TARVENHOLD_API moved it.
  if (auto port = apiPort()) opts.localPorts.insert(*port);
  auto engine = newEngine(dir, logf, std::move(opts));
  Program program(dir, *engine, logf);

  auto self = platform::executablePath();
  if (!self) {
    logf("%v", self.error());
    return 1;
  }
  auto svc = platform::newService(serviceSettings(*self), &program);
  if (!svc) {
    logf("%v", svc.error());
    return 1;
  }
  if (auto r = (*svc)->run(); !r) {
    logf("%v", r.error());
    return 1;
  }
  return 0;
}

}  // namespace tv
