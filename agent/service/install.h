// Installing the agent as the OS service, removing it, and the helpers of
// both: copying the program into place, asking for administrator rights,
// removing shortcuts of old versions.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "shared/records.h"

namespace tv {

// Copies this program to installPath() (nothing is copied when it runs from
// there, as from the installer's folder), registers it as the service or
// changes the registered one in place (never deleting it), starts it and
// waits up to 20 s for its local API. Not elevated: interactive, it starts
// itself again with administrator rights and "install"; else an error.
Result<void> install(bool interactive);
// Leaves every business, stops and unregisters the service, removes the
// nightly backup's scheduled task, scripts and agent.json (the archives stay,
// and where is said) and deletes the installed service's own data folder
// (never the one TARVENHOLD_DIR names). Whatever could not be stopped or
// deleted makes it fail, naming what is left and where. Needs administrator
// rights.
Result<void> uninstall();
// Deletes the agent at stray (defaultInstallPath(); its ".old" and ".new"
// too) when the service runs target instead and this program (self) is not
// that file: the copy an older version made beside an installer that put the
// programs elsewhere. Its folder goes too when that leaves it empty.
Result<void> removeStrayCopy(const std::filesystem::path& stray, const std::filesystem::path& self,
                             const std::filesystem::path& target);
// Deletes the files a setup run put into the product folder for the nightly
// backup, and the backup's staging folders.
Result<void> removeProductFiles(const std::filesystem::path& product);
// Whether the folder holds one of the files only the agent makes there.
bool holdsAgentFiles(const std::filesystem::path& dir);
// Deletes the data folder with everything in it, but only when it holds the
// agent's files (else it says so and leaves it). A failure names what is left.
Result<void> removeDataDir(const std::filesystem::path& dir);

// Protects the folders the service keeps its files in before anything goes
// into them: the data folder and, when it is the platform's own, the product
// folder around it, which a local user must not be able to make or hold first.
// Failures are given back; the service goes on and protects again when it serves.
Result<void> protectServiceFolders(const std::filesystem::path& dataDir);

// The running service's status answer, asked for within limit.
Result<StatusResponse> serviceStatus(Duration limit = std::chrono::seconds(60));
// The version the running service reports; empty when it doesn't answer.
std::string installedVersion();
// True once the service answers, polling every 300 ms, false after limit.
bool waitForService(Duration limit);

// Copies source to target through "target.new", keeping the replaced file as
// "target.old" (an older ".old" is deleted first). Nothing happens when both
// are the same file.
Result<void> copySelf(const std::filesystem::path& source, const std::filesystem::path& target);
// True when both paths name the same existing file.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b);

// Starts this program again with administrator rights and the argument text.
Result<void> relaunchAsAdmin(const std::string& arguments);

// Deletes the shortcuts "Tarvenhold.lnk" that older versions put in the
// common Start menu and on the public desktop, when they point at
// tarvenhold-agent.exe. Outcomes are ignored.
void cleanupLegacy();
// The candidate shortcuts of cleanupLegacy (those whose folders are known).
std::vector<std::filesystem::path> legacyShortcuts();
// The PowerShell command that deletes the shortcut when it points at the agent.
std::string legacyShortcutCommand(const std::string& shortcut);
// A text as a PowerShell single-quoted literal.
std::string powershellLiteral(std::string_view s);

// Where the console window closes with this process (a double-click on
// Windows), prints "Press Enter to close." on standard error and reads one
// byte; elsewhere does nothing.
void pauseIfConsole();

}  // namespace tv
