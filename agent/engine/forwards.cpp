#include "agent/engine/forwards.h"

#include "agent/engine/engine.h"

namespace tv {

Result<void> Engine::applyForwards(const Context&, runner& r, const Membership&) {
  closeListeners(r);
  return {};
}

void Engine::closeListeners(runner& r) {
  std::vector<std::shared_ptr<ForwardListener>> old;
  {
    std::lock_guard lock(mu_);
    old.swap(r.listeners);
    r.status.Forwards.reset();
  }
  for (auto& l : old) l->close();
}

}  // namespace tv
