// The command line of tarvenhold-agent: one program with several roles,
// chosen by its first argument.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "shared/records.h"

namespace tv::cli {

// Runs the command named by args[0] (the arguments after the program's
// name) and gives the exit code: 0 success, 1 a command failed, 2 a command
// or its flags were not understood.
int run(std::span<const std::string> args);

// What "help" prints: one line for each command.
extern const char* const kUsage;

// Returns when r holds no error; otherwise prints "Tarvenhold: <message>"
// (through terminalText) on standard error, waits for Enter and ends the process with code 1.
void must(const Result<void>& r);

// Prints the running service's status, as text or as one line of JSON; the
// text form escapes control characters (terminalText).
Result<void> printStatus(bool json);
// The text form of a status answer, every text from the service through
// terminalText.
std::string statusText(const StatusResponse& st);

class FlagSet;

// The device code of "admin join": --code as given, else the first line of
// standard input (--code-stdin, read from `in`) or of the file --code-file
// names, which must be up to 32 letters, digits and hyphens. More than one
// of them is an error; none gives "".
Result<std::string> deviceCode(const FlagSet& flags, std::FILE* in);

// The administrator command ("admin" and what follows it); gives the exit code.
int adminCommand(std::span<const std::string> args);

// Writes the bytes to a new file whose last path element begins with
// "tarvenhold-result-" and ends with ".json"; an existing file is never
// touched.
Result<void> writeResultFile(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tv::cli
