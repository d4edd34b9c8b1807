#include "agent/engine/server_ports.h"

#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "platform/fs.h"

namespace tv {

Result<std::set<int64_t>> readAllowedPorts(const std::filesystem::path& settingsFile) {
  auto text = platform::readFile(settingsFile);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return std::set<int64_t>{};
    return fail(Error::wrap(sprintf("reading %s", settingsFile.filename().string()), text.error()));
  }
  auto bad = [&](const Error& e) { return fail(Error::wrap(sprintf("%s", settingsFile.filename().string()), e)); };
  auto j = parseJson(*text);
  if (!j) return bad(j.error());
  if (!j->is_object()) return bad(Error("want an object"));
  std::optional<std::vector<int64_t>> ports;
  if (auto r = JsonIn(*j).get("allowedPorts", ports).result(); !r) return bad(r.error());
  std::set<int64_t> allowed;
  for (int64_t p : ports.value_or(std::vector<int64_t>{})) {
    if (p < 1 || p > 65535) return bad(Error(sprintf("allowedPorts: %d is not a TCP port", p)));
    allowed.insert(p);
  }
  return allowed;
}

std::optional<std::string> refusal(int64_t port, const ServerPorts& ports) {
  if (ports.local.contains(port)) return "the port of Tarvenhold's own local API is never forwarded";
  if (port == ports.remoteDesktop || ports.allowed.contains(port)) return std::nullopt;
  return sprintf("not this PC's Remote Desktop port (%d); an administrator of this PC can allow it in %s",
                 ports.remoteDesktop, kSettingsFile);
}

}  // namespace tv
