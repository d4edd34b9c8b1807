#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace tv::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Keeps a descriptor clear of 0, 1 and 2, so that the child's redirections
// never land on the descriptor they read from (possible when the agent runs
// with a standard stream closed).
int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// A pipe that the context's end writes one byte into, so that the loop that
// reads the program's output wakes up; shared with the context's callback,
// which may run after runProcess has returned.
struct Wake {
  Fd r, w;
};

// A descriptor that becomes readable when the process exits; -1 where the
// kernel has none (the loop then checks every 50 ms).
int exitDescriptor(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

bool hasExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid == pid;
}

}  // namespace

ProcessResult runProcess(const Context& ctx, const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  ProcessResult res;
  if (auto e = ctx.err()) {
    res.err = Error::wrap("not started", *e);
    return res;
  }

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.err = Error("starting " + program.string() + ": " + std::strerror(errno));
    return res;
  }
  Fd outR(aboveStdio(p[0])), outW(aboveStdio(p[1]));
  auto wake = std::make_shared<Wake>();
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0 || outR.get() < 0 || outW.get() < 0) {
    res.err = Error("starting " + program.string() + ": " + std::strerror(errno));
    return res;
  }
  wake->r.reset(p[0]);
  wake->w.reset(p[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outW.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, outW.get(), 2);

  // A process group of its own, so that one kill reaches what it starts;
  // signals the agent ignores or blocks are back to normal in the child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = path.find('/') != std::string::npos
               ? ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ)
               : ::posix_spawnp(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  outW.reset();
  if (rc != 0) {
    res.err = Error("starting " + path + ": " + std::strerror(rc));
    return res;
  }

  uint64_t reg = ctx.onDone([wake] {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(wake->w.get(), &b, 1);
  });
  Fd exitFd(exitDescriptor(pid));

  bool exited = false, eof = false, killed = false, waking = true;
  std::optional<Error> why;
  char buf[64 * 1024];
  while (!eof) {
    pollfd fds[3] = {{outR.get(), POLLIN, 0},
                     {waking ? wake->r.get() : -1, POLLIN, 0},
                     {exited ? -1 : exitFd.get(), POLLIN, 0}};
    // Once the program has exited and its group is gone, the output ends
    // unless something outside the group holds it; that is not waited for long.
    int timeout = exited ? 2000 : (exitFd.get() < 0 ? 50 : -1);
    int n = ::poll(fds, 3, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0 && exited) break;
    if (fds[0].revents) {
      ssize_t got = ::read(outR.get(), buf, sizeof buf);
      if (got > 0) {
        res.output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        eof = true;
      }
    }
    if (waking && fds[1].revents) {
      waking = false;
      if (!exited) {
        killed = true;
        why = ctx.err();
        ::kill(-pid, SIGKILL);
      }
    }
    if (!exited && (fds[2].revents || exitFd.get() < 0) && hasExited(pid)) {
      exited = true;
      // The group's leader is not reaped yet, so its group ID is still ours:
      // whatever the program left running goes with it.
      ::kill(-pid, SIGKILL);
    }
  }
  ctx.removeOnDone(reg);
  if (!exited) ::kill(-pid, SIGKILL);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    res.err = Error::wrap("killed", why ? *why : canceledError());
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    res.err = Error("exit status " + std::to_string(WEXITSTATUS(status))).withCode(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    res.err = Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace tv::platform
