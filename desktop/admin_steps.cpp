// The administrator steps: joining, leaving and repairing the service through
// an elevated run of the agent's "admin" command and its result file.
#include "desktop/bridge.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "base/event.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "desktop/plain_errors.h"
#include "platform/admin_run.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/new_file.h"
#include "platform/random.h"
#include "shared/admin_result.h"

namespace tv::desktop {
namespace fs = std::filesystem;

namespace {

// The prefix, 16 hexadecimal digits from the secure random source, the suffix.
Result<std::string> freshFileName(std::string_view prefix, std::string_view suffix) {
  std::byte raw[8];
  TV_CHECK(platform::secureRandom(raw));
  return std::string(prefix) + hexText(raw) + std::string(suffix);
}

// Removes the file when the scope ends, whether or not it was ever written.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path p) : path_(std::move(p)) {}
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path_, ec);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  fs::path path_;
};

// Clears the busy marker (and so refreshes) on every way out of a step.
class ClearBusy {
 public:
  explicit ClearBusy(Bridge& b) : b_(b) {}
  ~ClearBusy() { b_.setBusy(""); }
  ClearBusy(const ClearBusy&) = delete;
  ClearBusy& operator=(const ClearBusy&) = delete;

 private:
  Bridge& b_;
};

// How often the app refreshes while an administrator step runs, so that the
// page sees the service take up the join.
constexpr auto kStepRefresh = std::chrono::milliseconds(300);

// Refreshes the bridge every kStepRefresh on a task of its own, from its
// making until it goes.
class RefreshWhileRunning {
 public:
  explicit RefreshWhileRunning(Bridge& b)
      : task_([this, &b] {
          while (!ended_.waitFor(kStepRefresh)) b.refresh();
        }) {}
  ~RefreshWhileRunning() {
    ended_.set();
    task_.join();
  }
  RefreshWhileRunning(const RefreshWhileRunning&) = delete;
  RefreshWhileRunning& operator=(const RefreshWhileRunning&) = delete;

 private:
  Event ended_;
  std::thread task_;  // last: started once ended_ is ready
};

std::unexpected<Error> failWith(Failure f) { return fail(plainText(f)); }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string normaliseCode(std::string_view typed) {
  std::string kept;
  for (char c : upper(typed)) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) kept.push_back(c);
  }
  if (kept.size() == 8) return kept.substr(0, 4) + "-" + kept.substr(4);
  return kept;
}

Result<std::string> parseResult(std::string_view content) {
  std::string_view text = trimSpace(content);
  if (size_t nl = text.rfind('\n'); nl != std::string_view::npos) text = text.substr(nl + 1);
  auto result = parseAdminResult(text);
  if (!result) {
    return failWith({.cause = Cause::UnreadableAnswer, .technical = errorf("%q: %v", text, result.error()).text()});
  }
  if (result->OK) return std::string(text);
  return failWith({.cause = causeOfProblem(result->Problem), .technical = result->Error,
                   .portalStatus = result->PortalStatus});
}

Result<std::string> readResult(const fs::path& file) {
  auto content = platform::readFile(file);
  if (!content) return failWith({.cause = Cause::NoAnswer, .technical = content.error().text()});
  return parseResult(*content);
}

std::string deviceNameFrom(std::string host) {
  if (host.ends_with(".local")) host.resize(host.size() - 6);
  return host;
}

fs::path Bridge::agentPath() const { return opts_.system.agentPath ? opts_.system.agentPath() : fs::path(); }

std::string Bridge::DeviceName() { return deviceNameFrom(opts_.system.hostName()); }

Result<std::string> Bridge::runAdmin(const std::string& /*reason*/, const std::vector<std::string>& stepArgs) {
  // The reason is for prompts that can show one; neither pkexec nor the
  // Windows prompt is given it.
  fs::path agent = agentPath();
  std::error_code ec;
  if (agent.empty() || !fs::is_regular_file(agent, ec)) {
    std::string where = agent.empty() ? std::string("no place is known for it") : sprintf("%q", pathToUtf8(agent));
    return failWith({.cause = Cause::AgentMissing, .technical = "Tarvenhold's background service is missing: " + where});
  }
  fs::path dir = TV_TRY(opts_.system.scratchDir());
  fs::path resultFile = dir / TV_TRY(freshFileName("tarvenhold-result-", ".json"));
  RemoveOnExit remove(resultFile);

  std::vector<std::string> args = {"admin"};
  args.insert(args.end(), stepArgs.begin(), stepArgs.end());
  args.push_back("--result");
  args.push_back(pathToUtf8(resultFile));
  Result<void> ran;
  {
    // The service's status changes while the step runs (a join under way):
    // the page sees it through the refreshes.
    RefreshWhileRunning refreshing(*this);
    ran = opts_.system.runAsAdmin(agent, args);
  }
  if (!ran) {
    Failure f{.technical = ran.error().text(), .command = terminalCommand(agent, stepArgs)};
    switch (ran.error().code().value_or(0)) {
      case platform::kAdminPromptDeclined:
        f.cause = Cause::PromptDeclined;
        break;
      case platform::kAdminNoPrompt:
        f.cause = Cause::NoPrompt;
        break;
      case platform::kAdminNotAsked:
        f.cause = Cause::NotAsked;
        break;
      case platform::kAdminNotStarted:
        f.cause = Cause::NotStarted;
        break;
      default:
        f.cause = Cause::WaitFailed;
        break;
    }
    return failWith(std::move(f));
  }
  return readResult(resultFile);
}

Result<Membership> Bridge::Join(const std::string& businessIDText, const std::string& code,
                                const std::string& deviceNameText) {
  std::string businessID = upper(trimSpace(businessIDText));
  std::string normal = normaliseCode(code);
  if (businessID.empty()) return fail("Enter the Business ID.");
  if (normal.size() != 9) return fail("The device code has 8 letters and numbers, like HT58-VKQC.");
  std::string deviceName(trimSpace(deviceNameText));
  if (deviceName.empty()) deviceName = opts_.system.hostName();

  setBusy(std::string(kBusyJoin));
  ClearBusy clear(*this);
  // The code never goes on a command line, where every local user could read
  // it while the prompt is open: the elevated agent reads it from a file of
  // the user's own scratch folder (only the user and administrators can read
  // it), made new and removed on every way out.
  fs::path dir = TV_TRY(opts_.system.scratchDir());
  fs::path codeFile = dir / TV_TRY(freshFileName("tarvenhold-code-", ".txt"));
  RemoveOnExit remove(codeFile);
  TV_CHECK(platform::createNewFile(codeFile, normal + "\n", 0600));
  std::vector<std::string> args = {"join", "--business", businessID, "--code-file", pathToUtf8(codeFile),
                                   "--name", deviceName};
  std::string portal(trimSpace(platform::getEnv("TARVENHOLD_PORTAL").value_or("")));
  if (!portal.empty()) {
    args.push_back("--portal");
    args.push_back(portal);
  }
  std::string line = TV_TRY(runAdmin("Tarvenhold needs an administrator to connect this device to a business.", args));
  Membership m;
  if (auto result = parseAdminResult(line); result && result->Membership) m = *result->Membership;
  refresh();
  return m;
}

Result<void> Bridge::Leave(const std::string& id) {
  Membership m = TV_TRY(membership(id));
  setBusy(std::string(kBusyLeavePrefix) + id);
  ClearBusy clear(*this);
  auto r = runAdmin(sprintf("Tarvenhold needs an administrator to disconnect this device from %s.", m.BusinessName),
                    {"leave", "--id", id});
  refresh();
  if (!r) return fail(r.error());
  return {};
}

Result<void> Bridge::RepairService() {
  setBusy(std::string(kBusyService));
  ClearBusy clear(*this);
  auto r = runAdmin("Tarvenhold needs an administrator to start its background service.", {"install"});
  refresh();
  if (!r) return fail(r.error());
  return {};
}

}  // namespace tv::desktop
