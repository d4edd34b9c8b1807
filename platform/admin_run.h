// Running a program with administrator rights and waiting until it ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace tv::platform {

// The code() of runAsAdmin's errors, saying which step failed.
inline constexpr long kAdminPromptDeclined = 1;  // the user declined or dismissed the prompt
inline constexpr long kAdminNotAsked = 2;        // the prompt could not be shown; the text says why
inline constexpr long kAdminNotStarted = 3;      // the prompt passed but no process came back
inline constexpr long kAdminWaitFailed = 4;      // waiting for the program failed; the text says why
// No prompt came up: the system would not ask, or has nothing to ask with
// (POSIX: pkexec found no authentication agent, or policy refused the user).
inline constexpr long kAdminNoPrompt = 5;

// Starts the program with administrator rights, each argument passed as one
// argument exactly as given, and waits without a time limit until it ends.
// The program's exit code is not looked at. On Windows the shell's "runas"
// prompt starts it hidden, in its own folder; on POSIX it runs directly when
// this process is root, else through pkexec with the program's absolute path;
// either way in a session of its own with no terminal (else pkexec falls back
// to asking for the password on the terminal it was started from, and the
// step waits for ever), standard input and output on /dev/null; standard
// error is this process's.
Result<void> runAsAdmin(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace tv::platform
