/*
 * Command-line front of the agent: run hands the first argument to installing, uninstalling,
 * printing the service's status, the administrator command, running the service in the console,
 * help or version. Status and the administrator command talk to the service's local API. The
 * administrator command needs elevation, installs or updates the service when no version or a
 * different one is installed, reads the administrator token, then posts a join or leave. Its
 * outcome is printed as one line of JSON and can also be written to a result file. Exit codes are
 * 0 on success, 1 for a failed command and 2 for bad usage.
 */
#include "agent/cli/cli.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "agent/api/api.h"
#include "agent/cli/environment.h"
#include "agent/cli/flags.h"
#include "agent/service/install.h"
#include "agent/service/places.h"
#include "agent/service/service.h"
#include "base/format.h"
#include "base/paths.h"
#include "base/text.h"
#include "build_config.h"
#include "platform/elevation.h"
#include "platform/fs.h"
#include "platform/new_file.h"
#include "shared/admin_result.h"

namespace tv::cli {
namespace fs = std::filesystem;

namespace {

// Flushed at every write, so text is on the console before any later step, such as a pause or an
// exit.
void out(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void err(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

const char* const kUsage =
    "usage: tarvenhold-agent [command]\n"
    "\n"
    "  (none)       install the service, asking for administrator rights\n"
    "  install      install or update the service (as administrator)\n"
    "  uninstall    leave every business and remove the service (as administrator)\n"
    "  status       the service's connections; --json for one line of JSON\n"
    "  admin        join|leave|install as administrator, with flags;\n"
    "               \"tarvenhold-agent admin join -h\" lists them; give the\n"
    "               device code on standard input (--code-stdin): as --code\n"
    "               every local user can read it while the command runs\n"
    "  run          run the service in this console until Ctrl+C\n"
    "  version      the program version\n"
    "  help         this text\n";

// Does not return on failure: the error goes to standard error, the console may be paused, and the
// process exits with 1.
void must(const Result<void>& r) {
  if (r) return;
  // The text may be the service's own ("error" of its answer).
  err("Tarvenhold: " + terminalText(r.error().text()) + "\n");
  pauseIfConsole();
  std::exit(1);
}

std::string statusText(const StatusResponse& st) {
  // Every text comes from whatever answers on the service's port.
  auto t = terminalText;
  std::string text = sprintf("Tarvenhold %s on %s\n", t(st.Version), t(st.DeviceName));
  if (st.Memberships.empty()) text += "Not part of any business yet.\n";
  for (const auto& m : st.Memberships) {
    text += sprintf("\n%s (%s)\n  this device: %s, %s\n  status:      %s %s\n  address:     %s\n", t(m.BusinessName),
                    t(m.BusinessID), t(m.SiteName), t(m.Role), t(m.Status.Phase), t(m.Status.Message), t(m.Status.IP));
    // Only branch members show their main server and Remote Desktop address.
    if (m.Role == "branch") {
      text += sprintf("  main server: %s %s, Remote Desktop at %s\n", t(m.Config.ServerName),
                      t(m.Config.ServerAddress), t(m.RDPAddress));
    }
    // A missing forwards list counts as empty; only refused forwards are listed.
    for (const auto& f : m.Status.Forwards.value_or(std::vector<Forward>{})) {
      if (!f.Refused.empty()) text += sprintf("  not forwarded: %s, %s\n", t(f.Listen), t(f.Refused));
    }
  }
  return text;
}

Result<void> printStatus(bool json) {
  StatusResponse st = TV_TRY(serviceStatus());
  if (json) {
    out(dumpJson(toJson(st), false) + "\n");
  } else {
    out(statusText(st));
  }
  return {};
}

// Only the file name is checked, by its prefix and suffix; the directory it lies in can be any.
Result<void> writeResultFile(const fs::path& path, std::string_view bytes) {
  std::string name = pathToUtf8(path.filename());
  constexpr std::string_view prefix = "tarvenhold-result-", suffix = ".json";
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) {
    return fail("bad result file name");
  }
  return platform::createNewFile(path, bytes, 0644);
}

namespace {

// A device code read from standard input or a file: its first line without
// white space at either end, up to 32 letters, digits and hyphens. The limit
// keeps an elevated run from sending more than a code's worth of a file.
Result<std::string> codeFrom(std::string_view text, std::string_view where) {
  // Only the first line counts; with no line end, find gives npos and the whole text is used. For
  // example, "  AB-12\nrest" gives "AB-12".
  std::string_view line = trimSpace(text.substr(0, text.find('\n')));
  if (line.empty()) return fail(sprintf("no device code in %s", where));
  // A line of 33 characters fails even if every character is allowed.
  bool plain = line.size() <= 32;
  for (char c : line) {
    plain = plain && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  }
  if (!plain) return fail(sprintf("the device code in %s is not one: up to 32 letters, digits and hyphens", where));
  return std::string(line);
}

}  // namespace

Result<std::string> deviceCode(const FlagSet& flags, std::FILE* in) {
  const std::string& typed = flags.get("code");
  const bool fromInput = !flags.get("code-stdin").empty();
  const std::string& file = flags.get("code-file");
  // At most one source: --code X together with --code-stdin counts 2 and fails. With none given,
  // the empty typed value is returned.
  if (int(!typed.empty()) + int(fromInput) + int(!file.empty()) > 1) {
    return fail("give the device code one way only: --code, --code-stdin or --code-file");
  }
  if (fromInput) {
    // One line, so that a person can type it and press Enter.
    char line[1024] = {};
    // fgets keeps at most 1023 characters; at end of input or on an error the line is empty, which
    // codeFrom reports as no code.
    if (!std::fgets(line, sizeof line, in)) line[0] = '\0';
    return codeFrom(line, "standard input");
  }
  if (!file.empty()) {
    fs::path path = pathFromUtf8(file);
    std::error_code ec;
    // The size is checked before reading, so a file over 1024 bytes is never read; if the size
    // cannot be found, readFile reports the error.
    if (auto size = fs::file_size(path, ec); !ec && size > 1024) {
      return fail(sprintf("the device code file %q is too large", file));
    }
    auto text = platform::readFile(path);
    if (!text) return fail(errorf("reading the device code: %w", text.error()));
    return codeFrom(*text, sprintf("%q", file));
  }
  return typed;
}

namespace {

// The steps of the administrator command after its flags were read; the
// error is the outcome of a failed command. *fromService is set when that
// error is the local API's answer (or its absence), whose kind says why.
Result<void> adminSteps(const std::string& sub, const FlagSet& flags, OJson& result, bool* fromService) {
  // Marks the outcome as the service's only for a failed API call; failures before that leave the
  // caller's false in place.
  auto service = [fromService](Result<void> r) {
    *fromService = !r;
    return r;
  };
  if (!platform::isElevated()) return fail("administrator permission is needed");
  std::string running = installedVersion();
  // Dev builds keep an installed version that differs from their own; other builds reinstall over
  // it.
  bool needInstall = running.empty() || (running != build::kVersion && !build::kDevBuild);
  if (needInstall || sub == "install") TV_CHECK(install(false));
  if (sub == "install") return {};
  std::string token = TV_TRY(readAdminToken(dataDir()));
  if (sub == "leave") {
    OJson body = {{"id", flags.get("id")}};
    return service(apiCall("POST", "/api/leave", token, &body, nullptr));
  }
  if (sub == "join") {
    std::string code = TV_TRY(deviceCode(flags, stdin));
    std::string portal = flags.get("portal");
    if (portal.empty()) portal = build::kDefaultPortal;
    OJson body = {{"portal", portal},
                  {"businessId", flags.get("business")},
                  {"code", code},
                  {"deviceName", flags.get("name")}};
    Json answer;
    TV_CHECK(service(apiCall("POST", "/api/join", token, &body, &answer)));
    MemberView view;
    // An answer without "membership" leaves a default view in the result.
    if (const Json* m = findKey(answer, "membership")) TV_CHECK(readValue(*m, view));
    result["membership"] = toJson(view);
    return {};
  }
  // An unknown subcommand is rejected only after the elevation check and any install that was
  // needed.
  return fail(sprintf("unknown admin command %q", sub));
}

}  // namespace

int adminCommand(std::span<const std::string> args) {
  if (args.empty()) {
    err("usage: tarvenhold-agent admin join|leave|install [flags]\n");
    return 2;
  }
  const std::string& sub = args[0];
  FlagSet flags("admin " + sub);
  flags.add("business", "Business ID");
  flags.add("code", "device code; every local user can read it in the list of processes while the command runs, so "
                    "--code-stdin or --code-file is safer");
  flags.addSwitch("code-stdin", "read the device code from standard input (safer than --code)");
  flags.add("code-file", "read the device code from this file (safer than --code)");
  flags.add("portal", "portal address");
  flags.add("name", "device name shown in the portal");
  flags.add("id", "membership id (leave)");
  flags.add("result", "also write the outcome as JSON to this file");
  // Any outcome other than a clean parse prints the flag set's message and exits with 2.
  if (flags.parse(args.subspan(1)) != FlagSet::Outcome::Parsed) {
    err(flags.message());
    return 2;
  }

  // Starts as {"ok": true} and is replaced whole by the failure's JSON if a step fails.
  OJson result = {{"ok", true}};
  bool fromService = false;
  auto outcome = adminSteps(sub, flags, result, &fromService);
  if (!outcome) {
    // The full technical text, and for programs why, when the service said.
    AdminResult failed;
    failed.Error = outcome.error().text();
    if (fromService) {
      const Error& e = outcome.error();
      failed.Problem = std::string(problemKey(e.kind()));
      // The portal's status code is kept only for the Refused and ServerFailed kinds.
      if (e.kind() == ErrorKind::Refused || e.kind() == ErrorKind::ServerFailed) failed.PortalStatus = e.code();
    }
    result = toJson(failed);
  }
  std::string text = dumpJson(result, false);
  out(text + "\n");
  // The JSON is printed before the file is tried; a failed write is only reported on standard
  // error and does not change the exit code.
  if (const std::string& file = flags.get("result"); !file.empty()) {
    if (auto written = writeResultFile(pathFromUtf8(file), text); !written) {
      std::string why = written.error().text();
      // Matches the exact text of writeResultFile's name failure, to add which names are allowed.
      if (why == "bad result file name") {
        why += " (it must begin with \"tarvenhold-result-\" and end with \".json\")";
      }
      err(sprintf("the result was not written to %q: %s\n", file, why));
    }
  }
  return outcome ? 0 : 1;
}

int run(std::span<const std::string> args) {
  std::string_view cmd = args.empty() ? std::string_view() : std::string_view(args[0]);
  applyVariableRule(cmd, platform::isElevated() && platform::elevationKeepsUserEnvironment(), build::kDevBuild);
  // With no command, install is called with true, which kUsage describes as asking for
  // administrator rights.
  if (cmd.empty()) {
    must(install(true));
    return 0;
  }
  if (cmd == "install") {
    must(install(false));
    return 0;
  }
  if (cmd == "uninstall") {
    must(uninstall());
    return 0;
  }
  if (cmd == "status") {
    // JSON output only when "--json" is exactly the second argument.
    must(printStatus(args.size() > 1 && args[1] == "--json"));
    return 0;
  }
  if (cmd == "admin") return adminCommand(args.subspan(1));
  // The service's own exit code becomes the program's.
  if (cmd == "run") return runService(dataDir());
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    out(kUsage);
    return 0;
  }
  if (cmd == "version" || cmd == "--version" || cmd == "-v") {
    out(std::string(build::kVersion) + "\n");
    return 0;
  }
  // An unknown command is a usage error, exit code 2.
  err(sprintf("unknown command %q (install, uninstall, status, admin, run, version)\n", cmd));
  return 2;
}

}  // namespace tv::cli
