// The body of a "GET /api/status" answer through to what the desktop app
// makes of it: the snapshot the page gets, the tray's tooltip and menu, and
// for every membership the connection file that "Open ..." writes. Any local
// program can answer on the service's port, so none of that may trust the
// answer:
// - the page's JSON parses again and its "service" reads back the same;
// - the tooltip has one line per business under its title, and no line or
//   menu label holds a control character;
// - a connection file is refused or consists only of CR LF lines
//   "name:type:value" of the app's own settings, each once, its "full
//   address" a host:port in 127.0.0.0/8;
// - the names that make the file's name ("<business> - <server>.rdp") hold
//   no path separator and no C0 control, so the file stays in the app's
//   connections folder (DEL and C1 controls are allowed in file names).
// The update check reads the status only for the portal's address and then
// asks that portal over the network, so it is left out here.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "desktop/bridge.h"
#include "desktop/snapshot.h"
#include "desktop/tray.h"
#include "fuzz_check.h"
#include "shared/safe_name.h"

using namespace tv;
using namespace tv::desktop;

namespace {

// The tray menu needs a bridge for its items' actions, which never run here.
Bridge& bridge() {
  static Bridge* b = [] {
    BridgeOptions o;
    o.appVersion = "0.2.1";
    o.platform = "windows";
    o.service.baseURL = "http://127.0.0.1:1";  // never asked
    o.remoteClientPage = "https://client.example/";
    o.system = Facilities{};
    return new Bridge(o);
  }();
  return *b;
}


std::vector<std::string_view> lines(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

bool decimalUpTo(std::string_view s, unsigned max) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= max;
}

// "a.b.c.d:port" with a = 127: a host on this computer.
bool loopback(std::string_view address) {
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view port = address.substr(colon + 1);
  if (!decimalUpTo(port, 65535) || std::stoul(std::string(port)) == 0) return false;
  auto parts = lines(address.substr(0, colon), '.');
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(),
                     [](std::string_view p) { return p.size() <= 3 && decimalUpTo(p, 255); });
}

// A connection file: CR LF lines "name:type:value" of the app's own
// settings, each once, "full address" among them and on this computer.
void checkConnectionFile(std::string_view content, std::string_view what) {
  static const std::set<std::string_view> kNames = {
      "full address", "prompt for credentials", "authentication level", "enablecredsspsupport",
      "redirectprinters", "redirectclipboard", "audiomode", "screen mode id", "autoreconnection enabled",
      "networkautodetect", "bandwidthautodetect"};
  std::string shown(what);
  FUZZ_CHECK(content.ends_with("\r\n"), "%s does not end a line: %s", shown.c_str(), std::string(content).c_str());
  std::set<std::string_view> seen;
  while (!content.empty()) {
    size_t end = content.find("\r\n");
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end + 2);
    // A CR or LF of its own would start another line for the client.
    FUZZ_CHECK(!hasControlCharacter(line), "%s has a control character in a line: %s", shown.c_str(),
               std::string(line).c_str());
    size_t c1 = line.find(':'), c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    FUZZ_CHECK(c2 != std::string_view::npos, "%s has a line that is no setting: %s", shown.c_str(),
               std::string(line).c_str());
    std::string_view name = line.substr(0, c1), type = line.substr(c1 + 1, c2 - c1 - 1), value = line.substr(c2 + 1);
    FUZZ_CHECK(kNames.contains(name), "%s has a setting of its own: %s", shown.c_str(), std::string(line).c_str());
    FUZZ_CHECK(seen.insert(name).second, "%s sets %s twice", shown.c_str(), std::string(name).c_str());
    FUZZ_CHECK(type == "s" || type == "i", "%s has a setting of type %s", shown.c_str(), std::string(type).c_str());
    if (name == "full address") {
      FUZZ_CHECK(loopback(value), "%s opens %s", shown.c_str(), std::string(value).c_str());
    }
  }
  FUZZ_CHECK(seen.contains("full address"), "%s has no address", shown.c_str());
}

class LabelMenu final : public TrayMenu {
 public:
  void clear() override { labels.clear(); }
  void addItem(const std::string& label, bool, std::function<void()>) override { labels.push_back(label); }
  void addSeparator() override {}
  void beginSubmenu(const std::string& label) override { labels.push_back(label); }
  void endSubmenu() override {}
  std::vector<std::string> labels;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The snapshot as the bridge builds it from the answer.
  Snapshot s;
  s.AppVersion = "0.2.1";
  s.Platform = "windows";
  s.RemoteClient = true;
  if (auto j = parseJson(fuzz::asText(data, size))) {
    if (auto st = readServiceStatus(*j)) {
      s.ServiceRunning = true;
      s.ServiceVersion = st->Version;
      s.ServiceOutdated = serviceOutdated(s.AppVersion, st->Version);
      s.Service = std::move(*st);
    }
  }

  // The page's snapshot.
  std::string page = dumpJson(toJson(s), false);
  auto reparsed = parseJson(page);
  FUZZ_CHECK(reparsed && reparsed->is_object(), "the page's JSON does not parse: %s", page.c_str());
  if (s.Service) {
    const Json* service = findKey(*reparsed, "service");
    FUZZ_CHECK(service != nullptr, "the page's JSON has no service");
    auto again = readServiceStatus(*service);
    FUZZ_CHECK(again.has_value(), "the page's service does not read back: %s", again.error().text().c_str());
    FUZZ_CHECK(*again == *s.Service, "the page's service reads back other values: %s", page.c_str());
  }

  // The tray: a title line and one line per business (a summary line for
  // many), and no control character that could add a line or a label of its own.
  std::string tooltip = trayTooltip(s);
  auto tipLines = lines(tooltip, '\n');
  size_t businesses = s.Service ? s.Service->Memberships.size() : 0;
  size_t want = 1 + (businesses < kTraySubmenusFrom ? businesses : 1);
  FUZZ_CHECK(tipLines.size() == want, "a tooltip of %zu lines for %zu businesses: %s", tipLines.size(),
             businesses, tooltip.c_str());
  for (std::string_view line : tipLines) {
    FUZZ_CHECK(!hasControlCharacter(line), "a tooltip line holds a control character: %s",
               std::string(line).c_str());
  }
  LabelMenu menu;
  buildTrayMenu(menu, bridge(), TrayShell{}, s);
  for (const auto& label : menu.labels) {
    FUZZ_CHECK(!hasControlCharacter(label), "a menu label holds a control character: %s", label.c_str());
  }

  if (!s.Service) return 0;
  for (const desktop::Membership& m : s.Service->Memberships) {
    auto file = rdpFile(m);
    if (!file) continue;
    checkConnectionFile(file->content, "the connection file of " + m.ID);
    for (const std::string& name : {safeName(m.BusinessName), safeName(file->serverName)}) {
      bool c0 = std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
      FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos && !c0,
                 "a connection file's name made of %s", name.c_str());
    }
  }
  return 0;
}
