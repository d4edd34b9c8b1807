#include "agent/setup/server_setup.h"

#include "agent/setup/carried_scripts.h"
#include "agent/setup/setup_files.h"
#include "agent/setup/setup_output.h"
#include "base/format.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/protect.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

const std::vector<std::string> kPowerShellArgs = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass"};

// server-setup.json: the two lists the script reads, null when never filled.
std::string setupConfig(const Membership& m) {
  OJson j = OJson::object();
  j["backupPaths"] = listJson(m.Config.BackupPaths, [](const std::string& s) { return OJson(s); });
  j["ports"] = listJson(m.Config.Ports, [](int64_t p) { return OJson(p); });
  return dumpJson(j, false);
}

// Every file, in order; the first failure stops the rest.
Result<void> writeFiles(const fs::path& product, const fs::path& data, const Membership& m, const SetupOptions& o) {
  if (o.productFiles) {
    // Restricted before anything goes in: agent.json holds the agent secret.
    TV_CHECK(platform::protectDir(product));
    TV_CHECK(writeSetupFile(product / "backup.ps1", carriedScript("backup.ps1"), 0644));
    TV_CHECK(writeSetupFile(product / "Add-BranchUser.ps1", carriedScript("Add-BranchUser.ps1"), 0644));
    TV_CHECK(writeBackupConfig(product, m));
  }
  TV_CHECK(platform::makeDirs(data, 0700));
  TV_CHECK(writeSetupFile(data / "server-setup.json", setupConfig(m), 0600));
  TV_CHECK(writeSetupFile(data / o.scriptName, o.script, o.scriptMode));
  return {};
}

}  // namespace

Result<void> writeSetupFile(const fs::path& path, std::string_view bytes, int mode) {
  return platform::writeFileReplacing(path, bytes, mode);
}

SetupOptions powershellSetup() {
  SetupOptions o;
  o.interpreter = powershellProgram();
  o.interpreterArgs = kPowerShellArgs;
  o.interpreterArgs.push_back("-File");
  o.scriptName = "server-setup.ps1";
  o.script = std::string(kByteOrderMark) + std::string(carriedScript("server-setup.ps1"));
  o.scriptMode = 0600;
  return o;
}

SetupOptions posixShellSetup() {
  SetupOptions o;
  o.interpreter = "/bin/sh";
  o.scriptName = "server-setup.sh";
  o.script = std::string(carriedScript("server-setup.sh"));
  o.scriptMode = 0700;
  o.productFiles = false;
  return o;
}

Result<List<Check>> setupServer(const Context& ctx, const Membership& m, const Logf& logf,
                                const SetupOptions& opts) {
  fs::path product = opts.productFolder.empty() ? tvHome() : opts.productFolder;
  std::error_code ec;
  fs::path data = fs::absolute(opts.dataDir, ec);
  if (ec) data = opts.dataDir;
  TV_CHECK(writeFiles(product, data, m, opts));

  Cancelable limited = withTimeout(ctx, opts.timeLimit, *opts.clock);
  CancelGuard guard(limited.cancel);
  std::vector<std::string> args = opts.interpreterArgs;
  args.insert(args.end(), {pathToUtf8(data / opts.scriptName), "-ConfigPath", pathToUtf8(data / "server-setup.json")});
  platform::ProcessResult run = platform::runProcess(limited.ctx, opts.interpreter, args);
  logf("server setup finished (%d bytes of output)", run.output.size());

  auto checks = TV_TRY(readChecksLine(run.output));
  // The checks count even when the script was killed after printing them.
  if (checks) return List<Check>(std::move(*checks));
  // A script that exited normally has no error of its own to show.
  Error why = run.err ? *run.err : Error("exit status 0");
  return fail(errorf("setup did not finish (%v): %s", why, outputTail(run.output)));
}

Result<void> runPowerShell(const Context& ctx, const fs::path& program, std::string_view command) {
  std::vector<std::string> args = kPowerShellArgs;
  args.insert(args.end(), {"-Command", std::string(command)});
  platform::ProcessResult run = platform::runProcess(ctx, program, args);
  if (run.err) return fail(errorf("%v: %s", *run.err, std::string(trimSpace(run.output))));
  return {};
}

Result<void> powershell(std::string_view command) {
  return runPowerShell(Context::background(), powershellProgram(), command);
}

}  // namespace tv
