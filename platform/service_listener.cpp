#include "platform/service_listener.h"

#include <charconv>

#include "base/format.h"
#include "platform/env.h"

namespace tv::platform {

namespace {

// The refusal's marker, kept as its cause so that callers can tell it from
// an answer's own error text.
constexpr const char* kRefusalCause = "the program listening on the service's port is not the service";

}  // namespace

ListenerRule listenerRule(bool devBuild) {
  ListenerRule rule;
  rule.devBuild = devBuild;
  if (!devBuild) return rule;
  if (auto v = getEnv("TARVENHOLD_SERVICE_UID")) {
    uint32_t uid = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), uid);
    if (ec == std::errc() && end == v->data() + v->size()) rule.serviceUid = uid;
  }
  return rule;
}

bool isService(const ListenerCase& c, const ListenerRule& rule) {
  if (!c.ownersKnown) return true;  // nothing to go by (wine): the check can't be made
  if (c.self) return true;
  if (!c.who.uid) {
    // Windows: the service manager's process, or in a development build a
    // console-run agent of this user.
    if (c.who.pid != 0 && c.who.pid == c.servicePid) return true;
    return rule.devBuild && c.sameUser;
  }
  const uint32_t uid = *c.who.uid;
  if (rule.devBuild) return rule.serviceUid ? uid == *rule.serviceUid : uid == 0 || c.sameUser;
  if (uid != 0) return false;
  // Root's listener: where the service manager was asked and the process is
  // known, it must be the unit's main process.
  if (c.servicePidAsked && c.who.pid != 0) return c.who.pid == c.servicePid;
  return true;
}

std::string anotherProgramText(const PortListener& who) {
  std::string what;
  if (who.pid && !who.program.empty()) {
    what = sprintf(" (%s, PID %d)", who.program, who.pid);
  } else if (who.pid) {
    what = sprintf(" (PID %d)", who.pid);
  } else if (who.uid) {
    std::string name = userName(*who.uid);
    what = name.empty() ? sprintf(" (run by the user with ID %d)", *who.uid) : sprintf(" (run by the user %s)", name);
  }
  return "Another program" + what + " is using Tarvenhold's port";
}

Result<void> checkServiceListener(std::string_view host, uint16_t port, const std::string& serviceName,
                                  const ListenerRule& rule) {
  auto listeners = portListeners(host, port);
  if (!listeners) return fail(Error::wrap("finding the program on the service's port", listeners.error()));
  if (listeners->empty()) return fail(Error("the Tarvenhold service isn't running"));
  const bool known = listenerOwnersKnown();
  // The service manager is asked at most once, and only when a listener's
  // process is known (Windows) or can be found (root on Linux).
  std::optional<std::optional<uint32_t>> servicePidNow;
  for (PortListener& l : *listeners) {
    ListenerCase c{.who = l, .ownersKnown = known};
    if (known) {
      // Linux compares uids; Windows opens the process, which only the
      // development rule needs.
      c.sameUser = (l.uid || rule.devBuild) && runsAsThisUser(l);
      // Only this user's sockets can be this process's own (Windows has no uid).
      c.self = (c.sameUser || !l.uid) && isThisProcess(l);
      const bool rootListener = l.uid && *l.uid == 0;
      // Release builds compare with the service's process: on Windows always,
      // on Linux for root's listener when the caller can see its process.
      if (!c.self && !rule.devBuild && (!l.uid || (rootListener && thisUserId() == 0))) {
        if (l.uid) identify(l);
        if (!servicePidNow) servicePidNow = servicePid(serviceName);
        c.who = l;
        c.servicePid = servicePidNow->value_or(0);
        c.servicePidAsked = servicePidNow->has_value();
      }
    }
    if (isService(c, rule)) continue;
    identify(l);
    return fail(Error(anotherProgramText(l)).withCause(Error(kRefusalCause)));
  }
  return {};
}

bool isAnotherProgram(const Error& e) { return e.cause() && e.cause()->text() == kRefusalCause; }

}  // namespace tv::platform
