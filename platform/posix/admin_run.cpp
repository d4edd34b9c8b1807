#include "platform/posix/admin_run.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/admin_run.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// Starts argv and waits for it: its exit status, or the error coded
// notStarted when it could not start.
Result<int> spawnAndWait(std::vector<std::string> argv, long notStarted) {
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  // A session of its own has no controlling terminal: started from one,
  // pkexec would otherwise ask for the password there, out of sight, and
  // wait for an answer that never comes. Signals as a fresh program has them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, &attr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error(sprintf("starting %s: %s", argv[0], std::strerror(rc))).withCode(notStarted));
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
