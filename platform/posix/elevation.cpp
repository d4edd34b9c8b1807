#include "platform/elevation.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"

extern char** environ;

namespace tv::platform {
namespace fs = std::filesystem;

bool isElevated() { return ::geteuid() == 0; }

namespace {

// pkexec from the search path; empty when there is none.
fs::path findPkexec() {
  const char* path = ::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path p = fs::path(dirs.substr(start, end - start)) / "pkexec";
    if (!p.parent_path().empty() && ::access(p.c_str(), X_OK) == 0) return p;
    start = end + 1;
  }
  return {};
}

}  // namespace

bool elevationKeepsUserEnvironment() { return false; }

Result<std::optional<int>> runElevated(const fs::path& program, const std::string& arguments) {
  fs::path pkexec = findPkexec();
  if (pkexec.empty()) {
    return fail(sprintf("pkexec isn't available; run \"sudo %s %s\" instead", program.string(), arguments));
  }
  // pkexec starts the program in the root folder with a clean environment;
  // the arguments are split at spaces, as a command line would be.
  std::vector<std::string> words = {pkexec.string(), program.string()};
  size_t i = 0;
  while (i < arguments.size()) {
    size_t j = arguments.find(' ', i);
    if (j == std::string::npos) j = arguments.size();
    if (j > i) words.push_back(arguments.substr(i, j - i));
    i = j + 1;
  }
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return fail(sprintf("starting pkexec: %s", std::strerror(rc)));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sprintf("waiting for pkexec: %s", std::strerror(errno)));
  }
  if (!WIFEXITED(status)) return fail("pkexec was ended by a signal");
  int code = WEXITSTATUS(status);
  // pkexec's own codes: 126 when the prompt was dismissed, 127 when not allowed.
  if (code == 126) return fail("the administrator prompt was cancelled");
  if (code == 127) return fail("not authorized");
  return std::optional<int>(code);
}

}  // namespace tv::platform
