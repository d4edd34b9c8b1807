#include "agent/service/install.h"

#include <cctype>
#include <cstdio>
#include <thread>

#include "agent/api/api.h"
#include "agent/service/places.h"
#include "agent/service/service.h"
#include "agent/setup/server_setup.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "build_config.h"
#include "platform/console.h"
#include "platform/elevation.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/places.h"
#include "platform/program_file.h"
#include "platform/protect.h"
#include "platform/scheduled_task.h"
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

std::string lowerAscii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool notInstalled(const Error& e) { return lowerAscii(e.text()).find("not installed") != std::string::npos; }

// Files only the agent makes in its data folder: the token, the saved state, the log.
constexpr const char* kAgentFiles[] = {"admin.token", "state.json", "agent.log"};
// How many of the files that could not be deleted a failure names.
constexpr size_t kLeftShown = 10;

// Where the system's package manager installed the agent, the service is the
// package's: a second copy of our own would fight it for the same unit.
bool packaged() {
  fs::path p = platform::packagedAgentPath();
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

Result<void> refuseWherePackaged(std::string_view change) {
  if (!packaged()) return {};
  return fail(sprintf("this system's tarvenhold-agent package installed Tarvenhold and runs its service; %s the "
                      "package instead (%s)",
                      change,
                      change == "reinstall" ? "sudo apt install --reinstall tarvenhold-agent"
                                            : "sudo apt remove tarvenhold-agent"));
}

}  // namespace

Result<void> removeStrayCopy(const fs::path& stray, const fs::path& self, const fs::path& target) {
  std::error_code ec;
  if (stray == target || !fs::exists(stray, ec) || sameFile(stray, target) || sameFile(stray, self)) return {};
  std::vector<std::string> failed;
  for (const char* suffix : {"", ".old", ".new"}) {
    fs::path p = stray;
    p += suffix;
    if (!fs::remove(p, ec) && ec) failed.push_back(pathToUtf8(p) + ": " + ec.message());
  }
  // The folder goes too when the copy was all there was in it.
  fs::remove(stray.parent_path(), ec);
  if (failed.empty()) return {};
  std::string text = "deleting the agent's earlier copy: " + failed.front();
  for (size_t i = 1; i < failed.size(); ++i) text += "; " + failed[i];
  return fail(Error(text));
}

Result<void> protectServiceFolders(const fs::path& dir) {
  if (dir == platformDataDir()) TV_CHECK(platform::protectDir(dir.parent_path()));
  return platform::protectDir(dir);
}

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

// On a system where the package installed the agent, installing means
// starting the package's own service (the desktop app's repair, a join while
// the service is stopped); where no service manager can start it, the package
// is the way.
static Result<void> startPackagedService(bool interactive) {
  auto svc = TV_TRY(platform::newService(serviceSettings(platform::packagedAgentPath()), nullptr));
  if (!svc->available()) return refuseWherePackaged("reinstall");
  if (auto r = svc->start(); !r) return fail(errorf("starting the service: %w", r.error()));
  if (!waitForService(std::chrono::seconds(20))) {
    return fail("the Tarvenhold service didn't start; see agent.log in " + pathToUtf8(dataDir()));
  }
  std::printf("Tarvenhold service %s (from the tarvenhold package) is running.\n", std::string(build::kVersion).c_str());
  std::fflush(stdout);
  if (interactive) pauseIfConsole();
  return {};
}

Result<void> install(bool interactive) {
  if (!platform::isElevated()) {
    TV_CHECK(refuseWherePackaged("reinstall"));
    if (interactive) return relaunchAsAdmin("install");
    return fail("administrator permission is needed to install Tarvenhold");
  }
  if (packaged()) return startPackagedService(interactive);
  fs::path self = TV_TRY(platform::executablePath());
  fs::path target = installPath();
  auto svc = TV_TRY(platform::newService(serviceSettings(target), nullptr));
  // Nothing is copied where no service could be registered afterwards.
  TV_CHECK(svc->available());
  (void)svc->stop();
  if (auto r = copySelf(self, target); !r) {
    return fail(errorf("copying Tarvenhold to %s: %w", pathToUtf8(target), r.error()));
  }
  // A service that exists is changed in place: deleted while some program
  // holds it open, it could not be made again and would be gone afterwards.
  if (auto r = svc->update(); !r) {
    if (!notInstalled(r.error())) return fail(errorf("updating the service: %w", r.error()));
    if (auto made = svc->install(); !made) return fail(errorf("installing the service: %w", made.error()));
  }
  if (auto r = removeStrayCopy(defaultInstallPath(), self, target); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
  }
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
  TV_CHECK(refuseWherePackaged("remove"));
  if (!platform::isElevated()) return fail("administrator permission is needed to remove Tarvenhold");
  // The installed service's own folder: TARVENHOLD_DIR in this console names
  // some other folder, which removing the service has no business deleting.
  fs::path dir = platformDataDir();
  if (auto token = readAdminToken(dir)) {
    if (auto st = serviceStatus()) {
      for (const auto& m : st->Memberships) {
        OJson body = {{"id", m.ID}};
        if (auto r = apiCall("POST", "/api/leave", *token, &body, nullptr); !r) {
          // The name and the error are the service's own texts.
          std::fprintf(stderr, "%s\n", terminalText(sprintf("leaving %s: %v", m.BusinessName, r.error())).c_str());
        }
      }
    }
  }
  auto svc = TV_TRY(platform::newService(serviceSettings(installPath()), nullptr));
  auto stopped = svc->stop();
  std::vector<std::string> problems;
  if (auto r = svc->uninstall(); !r) {
    if (lowerAscii(r.error().text()).find("marked for deletion") != std::string::npos) {
      // Stopped and going: the rest is removed all the same.
      problems.push_back(r.error().text());
    } else if (notInstalled(r.error())) {
      stopped = {};  // there was no service to stop
    } else {
      return fail(r.error());
    }
  }
  if (!stopped) problems.push_back(errorf("stopping the service: %w", stopped.error()).text());
  if (auto self = platform::executablePath()) {
    if (auto r = removeStrayCopy(defaultInstallPath(), *self, installPath()); !r) problems.push_back(r.error().text());
  }
  cleanupLegacy();
  if (auto r = platform::deleteScheduledTask(kBackupTaskName); !r) problems.push_back(r.error().text());

  fs::path product = tvHome();
  auto backups = backupFolder(product);
  if (auto r = removeProductFiles(product); !r) problems.push_back(r.error().text());
  if (auto r = removeDataDir(dir); !r) problems.push_back(r.error().text());
  // The product folder goes too once nothing is left in it.
  std::error_code ec;
  fs::remove(product, ec);

  std::error_code exists;
  if (backups && fs::is_directory(*backups, exists)) {
    std::printf("The backup archives stay in %s.\n", pathToUtf8(*backups).c_str());
  }
  std::fflush(stdout);
  if (!problems.empty()) {
    std::string text = "Tarvenhold was not removed completely: " + problems.front();
    for (size_t i = 1; i < problems.size(); ++i) text += "; " + problems[i];
    return fail(Error(text));
  }
  std::printf("Tarvenhold removed.\n");
  std::fflush(stdout);
  return {};
}

Result<void> removeProductFiles(const fs::path& product) {
  std::vector<fs::path> targets;
  for (const auto& name : productFileNames()) targets.push_back(product / name);
  // Staging folders of a backup that was cut short hold copies of the business's files.
  std::error_code ec;
  for (fs::directory_iterator it(product, ec), end; !ec && it != end; it.increment(ec)) {
    if (pathToUtf8(it->path().filename()).starts_with(kStagingPrefix)) targets.push_back(it->path());
  }
  std::vector<std::string> failed;
  for (const auto& t : targets) {
    if (auto r = platform::removeTree(t); !r) failed.push_back(r.error().text());
  }
  if (failed.empty()) return {};
  std::string text = "deleting the backup's files: " + failed.front();
  for (size_t i = 1; i < failed.size(); ++i) text += "; " + failed[i];
  return fail(Error(text));
}

bool holdsAgentFiles(const fs::path& dir) {
  for (const char* name : kAgentFiles) {
    std::error_code ec;
    if (fs::symlink_status(dir / name, ec).type() == fs::file_type::regular) return true;
  }
  return false;
}

Result<void> removeDataDir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) return {};
  if (!holdsAgentFiles(dir)) {
    std::printf("%s was left in place: it holds none of Tarvenhold's files.\n", pathToUtf8(dir).c_str());
    return {};
  }
  auto removed = platform::removeTree(dir);
  if (removed) return {};
  // What is left, and where, so that nobody takes the folder for gone.
  std::vector<std::string> left;
  size_t more = 0;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink()) continue;
    if (left.size() < kLeftShown) {
      left.push_back(pathToUtf8(it->path().lexically_relative(dir)));
    } else {
      ++more;
    }
  }
  std::string text = errorf("deleting %s: %w", pathToUtf8(dir), removed.error()).text();
  if (!left.empty()) {
    text += " (left there: " + left.front();
    for (size_t i = 1; i < left.size(); ++i) text += ", " + left[i];
    if (more) text += sprintf(" and %d more", more);
    text += ")";
  }
  return fail(Error(text));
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
  // Only a console window that closes with this process needs the pause;
  // in a terminal it would stop every script that runs us for good.
  if (!platform::consoleClosesWithProgram()) return;
  std::fputs("Press Enter to close.\n", stderr);
  std::fflush(stderr);
  (void)std::fgetc(stdin);
}

}  // namespace tv
