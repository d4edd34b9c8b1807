// Running a program: no shell, no window, its standard output and standard
// error read together, and the program killed together with everything it
// started when the caller's context ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tv::platform {

struct ProcessResult {
  // Standard output and standard error as they arrived, interleaved, all of it.
  std::string output;
  // Nothing when the program ran and exited with status 0. Otherwise one of:
  //   "exit status 3" (the code is also the error's code()),
  //   "killed: context deadline exceeded" / "killed: context canceled" (the
  //   context's error is the cause, so is(ErrorKind::DeadlineExceeded) holds),
  //   "starting <program>: <the system's message>" (nothing ran).
  std::optional<Error> err;
};

// Runs the program with the arguments, each passed as one argument exactly as
// given. A program name without a folder is looked up on the search path.
// Standard input is empty. The program runs in a group of its own (a process
// group on POSIX, a job object on Windows): when the context ends, the whole
// group is killed, and so is whatever is left of it once the program itself
// has exited. Safe to call from many threads at once.
ProcessResult runProcess(const Context& ctx, const std::filesystem::path& program,
                         const std::vector<std::string>& args);

// The command line from which a Windows program (its C runtime, or
// CommandLineToArgvW) reads back exactly these arguments, in UTF-8: the
// program's name in quotes, then each argument, quoted where it has blanks or
// quotes or is empty, backslashes doubled only before a quote. Used by the
// Windows runner; the same on every platform so that it is tested everywhere.
std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args);

// The arguments alone, quoted and escaped the same way, joined by single
// spaces (the parameters of a shell start, a Run value's words).
std::string windowsArguments(const std::vector<std::string>& args);

}  // namespace tv::platform
