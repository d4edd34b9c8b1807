#include "agent/service/install.h"

#include <cstdio>
#include <thread>

#include "agent/api/api.h"
#include "agent/service/places.h"
#include "agent/service/service.h"
#include "agent/setup/server_setup.h"
#include "base/format.h"
#include "base/paths.h"
#include "build_config.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/program_file.h"
#include "shared/records.h"

namespace tv {
namespace fs = std::filesystem;

Result<StatusResponse> serviceStatus(Duration limit) {
  Json answer;
  TV_CHECK(apiCall("GET", "/api/status", "", nullptr, &answer, limit));
  StatusResponse st;
  TV_CHECK(readValue(answer, st));
  return st;
}

namespace {

Error fileError(std::string_view step, const fs::path& p, const std::error_code& ec) {
  return Error(sprintf("%s %s: %s", step, pathToUtf8(p), ec.message()));
}

}  // namespace

std::string installedVersion() {
  auto st = serviceStatus();
  return st ? st->Version : std::string();
}

bool waitForService(Duration limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
    // A service that takes the connection and never answers ends this poll at the deadline.
    auto st = serviceStatus(deadline - now);
    if (st && !st->Version.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return false;
}

Result<void> install(bool interactive) {
  if (!platform::isElevated()) {
    if (interactive) return relaunchAsAdmin("install");
    return fail("administrator permission is needed to install Tarvenhold");
  }
  fs::path self = TV_TRY(platform::executablePath());
  fs::path target = installPath();
  auto svc = TV_TRY(platform::newService(serviceSettings(target), nullptr));
  // Nothing is copied where no service could be registered afterwards.
  TV_CHECK(svc->available());
  (void)svc->stop();
  if (auto r = copySelf(self, target); !r) {
    return fail(errorf("copying Tarvenhold to %s: %w", pathToUtf8(target), r.error()));
  }
  (void)svc->uninstall();
  if (auto r = svc->install(); !r) return fail(errorf("installing the service: %w", r.error()));
  if (auto r = svc->start(); !r) return fail(errorf("starting the service: %w", r.error()));
  cleanupLegacy();
  if (!waitForService(std::chrono::seconds(20))) {
    return fail("the Tarvenhold service was installed but didn't start; see agent.log in " + pathToUtf8(dataDir()));
  }
  std::printf("Tarvenhold service %s installed and running.\n", std::string(build::kVersion).c_str());
  std::fflush(stdout);
  if (interactive) pauseIfConsole();
  return {};
}

Result<void> uninstall() {
  if (!platform::isElevated()) return fail("administrator permission is needed to remove Tarvenhold");
  fs::path dir = dataDir();
  if (auto token = readAdminToken(dir)) {
    if (auto st = serviceStatus()) {
      for (const auto& m : st->Memberships) {
        OJson body = {{"id", m.ID}};
        if (auto r = apiCall("POST", "/api/leave", *token, &body, nullptr); !r) {
          std::fprintf(stderr, "%s\n", sprintf("leaving %s: %v", m.BusinessName, r.error()).c_str());
        }
      }
    }
  }
  auto svc = TV_TRY(platform::newService(serviceSettings(installPath()), nullptr));
  (void)svc->stop();
  if (auto r = svc->uninstall(); !r) {
    std::string text = r.error().text();
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (text.find("not installed") == std::string::npos) return fail(r.error());
  }
  cleanupLegacy();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("Tarvenhold removed.\n");
  std::fflush(stdout);
  return {};
}

bool sameFile(const fs::path& a, const fs::path& b) { return platform::sameFile(a, b); }

Result<void> copySelf(const fs::path& source, const fs::path& target) {
  if (sameFile(source, target)) return {};
  TV_CHECK(platform::makeDirs(target.parent_path(), 0755));
  auto bytes = TV_TRY(platform::readFile(source));
  fs::path fresh = target;
  fresh += ".new";
  TV_CHECK(platform::writeFileSynced(fresh, bytes, 0755));
  fs::path old = target;
  old += ".old";
  std::error_code ec;
  fs::remove(old, ec);
  fs::rename(target, old, ec);
  fs::rename(fresh, target, ec);
  if (ec) return fail(fileError("renaming to", target, ec));
  return {};
}

Result<void> relaunchAsAdmin(const std::string& arguments) {
  fs::path self = TV_TRY(platform::executablePath());
  auto ran = platform::runElevated(self, arguments);
  if (!ran) return fail(errorf("administrator permission is needed to install Tarvenhold: %w", ran.error()));
  // Where the elevated copy ran in this console (POSIX), it has printed its
  // outcome already; its failure must not read as success.
  if (*ran && **ran != 0) {
    return fail(sprintf("the installation as administrator failed (exit code %d)", **ran));
  }
  return {};
}

std::string powershellLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

std::string legacyShortcutCommand(const std::string& shortcut) {
  std::string lit = powershellLiteral(shortcut);
  return "$s=(New-Object -ComObject WScript.Shell).CreateShortcut(" + lit +
         "); if ($s.TargetPath -like '*tarvenhold-agent.exe') { Remove-Item -LiteralPath " + lit + " -Force }";
}

std::vector<fs::path> legacyShortcuts() {
  std::vector<fs::path> out;
  if (auto pd = platform::getEnvPath("ProgramData")) {
    out.push_back(*pd / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Tarvenhold.lnk");
  }
  if (auto pub = platform::getEnvPath("PUBLIC")) out.push_back(*pub / "Desktop" / "Tarvenhold.lnk");
  return out;
}

void cleanupLegacy() {
  for (const auto& p : legacyShortcuts()) {
    std::error_code ec;
    if (fs::exists(p, ec)) (void)powershell(legacyShortcutCommand(pathToUtf8(p)));
  }
}

void pauseIfConsole() {
  std::fputs("Press Enter to close.\n", stderr);
  std::fflush(stderr);
  (void)std::fgetc(stdin);
}

}  // namespace tv
