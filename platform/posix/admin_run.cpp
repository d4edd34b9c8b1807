#include "platform/admin_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/posix/spawn.h"

extern char** environ;

namespace tv::platform {
namespace fs = std::filesystem;

Result<void> runAsAdmin(const fs::path& program, const std::vector<std::string>& args) {
  const bool direct = ::geteuid() == 0;
  std::vector<std::string> argv;
  if (!direct) {
    fs::path pkexec = posix::findProgram("pkexec");
    if (pkexec.empty()) return fail(Error("pkexec isn't installed").withCode(kAdminNotAsked));
    argv.push_back(pkexec.string());
  }
  // pkexec wants the absolute path; it runs the program with a clean environment.
  argv.push_back(fs::absolute(program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (auto& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::string text = sprintf("starting %s: %s", argv[0], std::strerror(rc));
    return fail(Error(text).withCode(direct ? kAdminNotStarted : kAdminNotAsked));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return fail(Error(sprintf("waiting for the administrator step: %s", std::strerror(errno))).withCode(kAdminWaitFailed));
    }
  }
  // pkexec's own codes: 126 when the prompt was dismissed, 127 when the
  // user could not or would not authenticate.
  if (!direct && WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    return fail(Error("the administrator prompt was declined").withCode(kAdminPromptDeclined));
  }
  return {};
}

}  // namespace tv::platform
