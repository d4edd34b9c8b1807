// The main server's setup step: writes the carried scripts and their
// configuration, runs the setup script under a time limit and reads the checks
// it reports on its last line.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/engine/state.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "shared/records.h"

namespace tv {

// How the setup script is written and run. The product's defaults come from
// defaultSetupOptions(); tests put a stand-in interpreter, script and folders here.
struct SetupOptions {
  // The program that runs the script, and its arguments before the script's
  // path; after the path come "-ConfigPath" and the path of server-setup.json.
  std::filesystem::path interpreter;
  std::vector<std::string> interpreterArgs;
  // The script's file name in the data directory, its bytes as written and
  // the mode it is created with.
  std::string scriptName;
  std::string script;
  int scriptMode = 0600;
  // Whether backup.ps1, Add-BranchUser.ps1 and agent.json (the nightly
  // backup's configuration, with the agent secret) are written into the
  // protected product folder first; empty folder: tvHome(). Only Windows has
  // the nightly backup that reads them.
  bool productFiles = true;
  std::filesystem::path productFolder;
  // Where server-setup.json and the script go; the engine fills in its data
  // directory when this is empty.
  std::filesystem::path dataDir;
  // The script is killed, with whatever it started, when this has passed.
  Duration timeLimit = std::chrono::minutes(15);
  Clock* clock = &realClock();
};

// Windows PowerShell 5.1 running server-setup.ps1 (written with a UTF-8
// byte-order mark, which PowerShell 5.1 needs to read a file as UTF-8).
SetupOptions powershellSetup();
// The POSIX shell running server-setup.sh, which reports the checks a Linux
// main server has in the same checks line. Nothing goes into the product
// folder: Linux has no nightly backup to read agent.json, so the agent secret
// is not copied there.
SetupOptions posixShellSetup();
// This platform's: powershellSetup() on Windows, posixShellSetup() elsewhere.
SetupOptions defaultSetupOptions();

// The product folder: "Tarvenhold" in ProgramData on Windows; /var/lib/tarvenhold
// on Linux, the parent of the agent's default data directory as on Windows.
// Only the system and its administrators may open it (it holds agent.json,
// which carries the agent secret).
std::filesystem::path tvHome();

// The PowerShell program: Windows PowerShell by its full path in the system
// folder (never looked up on the search path of a service running as the
// system account); "pwsh" elsewhere.
std::filesystem::path powershellProgram();

// Runs the setup for a main-server membership. The result is the script's
// checks, or an error when a file could not be written, the script did not
// report its checks, or its checks line could not be read.
Result<List<Check>> setupServer(const Context& ctx, const Membership& m, const Logf& logf,
                                const SetupOptions& opts);

// Writes agent.json, the nightly backup's configuration, into the product
// folder: the administrator's own values of an existing file are kept, the
// membership's values replace what was there.
Result<void> writeBackupConfig(const std::filesystem::path& productFolder, const Membership& m);

// What a setup run leaves in the product folder for the nightly backup: the
// scripts and agent.json, and the scheduled task that runs backup.ps1.
inline constexpr std::string_view kBackupTaskName = "Tarvenhold Backup";
inline constexpr std::string_view kBackupConfigName = "agent.json";
inline constexpr std::string_view kDefaultBackupDir = "C:\\TarvenholdBackups";
// backup.ps1 stages its copies in folders of the product folder whose names
// begin so.
inline constexpr std::string_view kStagingPrefix = "tarvenhold-backup-";
std::vector<std::string> productFileNames();

// The folder that receives the nightly backup's archives, as agent.json in the
// product folder names it; none when there is no agent.json.
std::optional<std::filesystem::path> backupFolder(const std::filesystem::path& productFolder);

// Runs one PowerShell command line, hidden, without a time limit; a failure
// reads "<the run's error>: <its output>".
Result<void> powershell(std::string_view command);
// The same with the program given and under a context.
Result<void> runPowerShell(const Context& ctx, const std::filesystem::path& program, std::string_view command);

}  // namespace tv
