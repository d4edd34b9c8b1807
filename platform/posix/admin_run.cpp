#include "platform/posix/admin_run.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/admin_run.h"
#include "platform/posix/spawn.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// Starts argv and waits for it: its exit status, or the error coded
// notStarted when it could not start.
Result<int> spawnAndWait(std::vector<std::string> argv, long notStarted) {
  // In a session of its own, pkexec has no terminal to fall back to: it asks
  // through the desktop's agent or not at all.
  auto spawned = posix::spawnInOwnSession(argv);
  if (!spawned) return fail(Error(spawned.error().text()).withCode(notStarted));
  pid_t pid = *spawned;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(Error(sprintf("waiting for the administrator step: %s", std::strerror(errno))).withCode(kAdminWaitFailed));
    }
  }
  return status;
}

}  // namespace

namespace posix {

Result<void> runThroughPkexec(const fs::path& program, const std::vector<std::string>& args) {
  fs::path pkexec = findProgram("pkexec");
  if (pkexec.empty()) return fail(Error("pkexec isn't installed").withCode(kAdminNotAsked));
  // pkexec wants the absolute path; it runs the program with a clean environment.
  std::vector<std::string> argv{pkexec.string(), fs::absolute(program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = TV_TRY(spawnAndWait(std::move(argv), kAdminNotAsked));
  // pkexec's own codes: 126 when the prompt was dismissed, 127 when it could
  // not ask (no authentication agent) or the user may not authenticate.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 126) {
    return fail(Error("the administrator prompt was declined").withCode(kAdminPromptDeclined));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    return fail(Error("pkexec could not ask for an administrator: no authentication agent is running, or this user "
                      "may not authenticate").withCode(kAdminNoPrompt));
  }
  return {};
}

Result<void> runDirectly(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{fs::absolute(program).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  TV_CHECK(spawnAndWait(std::move(argv), kAdminNotStarted));
  return {};
}

}  // namespace posix

Result<void> runAsAdmin(const fs::path& program, const std::vector<std::string>& args) {
  if (::geteuid() == 0) return posix::runDirectly(program, args);
  return posix::runThroughPkexec(program, args);
}

}  // namespace tv::platform
