// Starting a program when the user signs in.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

struct LoginEntry {
  std::string name;         // lower case: the Run value's name, the autostart file's name
  std::string displayName;  // what a desktop shows
  std::string description;
};

// Whether the user's sign-in starts this program: on Windows some value of
// the current user's "Software\Microsoft\Windows\CurrentVersion\Run" key
// whose command's program is this one (paths compared without regard to
// letter case) and which the user hasn't switched off in Task Manager's
// Startup tab or Settings (the value of the same name under
// "...\CurrentVersion\Explorer\StartupApproved\Run", whose first byte is odd
// when off); on POSIX the XDG autostart entry "<name>.desktop" in the user's
// configuration folder, not hidden, whose Exec names this program.
Result<bool> launchAtLoginEnabled(const LoginEntry& entry, const std::filesystem::path& program);

// Makes the user's sign-in start the program with the arguments: on Windows
// the Run value "<name>" holding the program's path (in double quotes when it
// needs them) and the arguments, with its Startup switch removed so that it
// is on; on POSIX the autostart entry.
Result<void> enableLaunchAtLogin(const LoginEntry& entry, const std::filesystem::path& program,
                                 const std::vector<std::string>& args);

// Removes the entry (on Windows the Run value; its Startup switch stays as
// the user left it); an entry that isn't there is no error.
Result<void> disableLaunchAtLogin(const LoginEntry& entry);

// The texts of the entries, the same on every platform so that they are
// tested everywhere.
// The program of a Windows command line: up to the closing quote when it
// starts with one, else up to the first blank.
std::string commandLineProgram(std::string_view commandLine);
// The Exec value of an XDG desktop entry that starts the program with the
// arguments (quoted and escaped as that format asks).
std::string desktopExec(const std::string& program, const std::vector<std::string>& args);
// The program of an Exec value; nullopt when it can't be read.
std::optional<std::string> desktopExecProgram(std::string_view exec);

}  // namespace tv::platform
