// Launch at login, the first run of each user account, and updates.
#include "desktop/bridge.h"

#include <cctype>
#include <cstdlib>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/http_client.h"

namespace tv::desktop {
namespace fs = std::filesystem;

namespace {

// The leading number of a version component: an optional sign and digits; 0
// when it doesn't start with one.
long long componentNumber(std::string_view s) {
  std::string text(s);
  char* end = nullptr;
  long long n = std::strtoll(text.c_str(), &end, 10);
  // strtoll also skips leading blanks and reads hexadecimal "0x" no further
  // than the 0; a component must start with the sign or the digit itself.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '+' || text[0] == '-')) {
    return 0;
  }
  return end == text.c_str() ? 0 : n;
}

std::vector<std::string_view> components(std::string_view v) {
  if (v.starts_with("v")) v.remove_prefix(1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A plain version number: an optional "v", then one to four dot-separated
// numbers of one to nine digits. The portal's text reaches the page and the
// tray as it is, so nothing else is taken.
bool plainVersion(std::string_view v) {
  size_t parts = 0;  // components() drops the "v"
  for (std::string_view part : components(v)) {
    if (++parts > 4 || part.empty() || part.size() > 9) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
  }
  return true;
}

}  // namespace

bool newerVersion(std::string_view candidate, std::string_view current) {
  auto a = components(candidate), b = components(current);
  for (size_t i = 0; i < 3; ++i) {
    long long x = i < a.size() ? componentNumber(a[i]) : 0;
    long long y = i < b.size() ? componentNumber(b[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

void Bridge::checkForUpdate() {
  Snapshot s = snapshot();
  if (!s.Service) return;
  if (appVersion_ == "dev") return;
  std::string portal = s.Service->DefaultPortal;
  for (const auto& m : s.Service->Memberships) {
    if (!m.PortalURL.empty()) {
      portal = m.PortalURL;
      break;
    }
  }
  if (!portal.starts_with("https://")) return;
  while (portal.ends_with("/")) portal.pop_back();

  auto http = platform::newHttpClient(opts_.updateTimeout);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = portal + "/api/app/latest";
  auto res = http->post(Context::background(), req, opts_.updateMaxBody);
  if (!res || res->status != 200) return;
  auto answer = parseJson(res->body);
  if (!answer || !answer->is_object()) return;
  std::string version, download;
  // The offer for this system: "windows" on Windows; elsewhere the key of
  // the system's own name, so that a Windows installer is never offered here.
  if (!JsonIn(*answer).get("version", version).get(platform_, download).result()) return;

  std::optional<Update> offer;
  bool samePortal = !download.empty() && download.starts_with(portal + "/");
  if (samePortal && plainVersion(version) && newerVersion(version, appVersion_)) offer = Update{version, download};
  {
    std::lock_guard lock(mu_);
    update_ = std::move(offer);
  }
  refresh();
}

Result<void> Bridge::DownloadUpdate() {
  std::optional<Update> offer;
  {
    std::lock_guard lock(mu_);
    offer = update_;
  }
  if (!offer) return fail("Tarvenhold is up to date");
  return opts_.system.openURL(offer->URL);
}

bool Bridge::firstRun() {
  auto config = opts_.system.configDir();
  if (!config) return false;
  fs::path dir = *config / "Tarvenhold";
  fs::path marker = dir / "first-run-done";
  std::error_code ec;
  if (fs::exists(marker, ec) || ec) return false;
  (void)platform::makeDirs(dir, 0700);
  (void)platform::writeFileSynced(marker, appVersion_, 0600);
  return true;
}

bool Bridge::LaunchAtLogin() {
  auto on = opts_.system.launchAtLogin();
  return on && *on;
}

Result<void> Bridge::SetLaunchAtLogin(bool on) { return opts_.system.setLaunchAtLogin(on); }

}  // namespace tv::desktop
