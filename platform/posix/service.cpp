// Services on POSIX: systemd units for installing, starting and stopping;
// running is the same in a console and under systemd (which stops a service
// with SIGTERM).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// Self-pipe of the stop signals: the handler only writes one byte.
int gSignalPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char b = 1;
  [[maybe_unused]] auto n = ::write(gSignalPipe[1], &b, 1);
  errno = saved;
}

// A word of ExecStart= in double quotes, with systemd's escapes.
std::string execWord(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else if (c == '$') {
      out += "$$";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Unit files are line-based: keep a value on one line.
std::string oneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

class SystemdService : public Service {
 public:
  SystemdService(ServiceSettings s, ServiceProgram* p, SystemdOptions o)
      : settings_(std::move(s)), program_(p), opts_(std::move(o)), unit_(unitName(settings_.name)) {}

  Result<void> run() override {
    if (!program_) return fail("no program to run");
    if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return fail(std::string("making a pipe: ") + std::strerror(errno));
    struct sigaction sa {}, oldInt{}, oldTerm{};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &oldInt);
    ::sigaction(SIGTERM, &sa, &oldTerm);

    auto started = program_->start();
    if (started) {
      char b;
      while (::read(gSignalPipe[0], &b, 1) < 0 && errno == EINTR) {
      }
    }
    auto stopped = started ? program_->stop() : Result<void>{};

    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::close(gSignalPipe[0]);
    ::close(gSignalPipe[1]);
    gSignalPipe[0] = gSignalPipe[1] = -1;
    if (!started) return fail(Error::wrap("starting", started.error()));
    return stopped;
  }

  Result<void> available() override { return needSystemd(); }

  Result<void> start() override {
    TV_CHECK(needSystemd());
    return systemctl({"start", unit_});
  }

  Result<void> stop() override {
    TV_CHECK(needSystemd());
    return systemctl({"stop", unit_});  // returns once the unit has stopped
  }

  Result<void> install() override {
    TV_CHECK(needSystemd());
    fs::path file = opts_.unitDir / unit_;
    std::error_code ec;
    if (fs::exists(file, ec)) return fail(sprintf("the service %s already exists", unit_));
    TV_CHECK(makeDirs(opts_.unitDir, 0755));
    TV_CHECK(writeFileSynced(file, unitText(settings_), 0644));
    TV_CHECK(systemctl({"daemon-reload"}));
    return systemctl({"enable", unit_});
  }

  // The unit written afresh: the same as removing and installing it.
  Result<void> update() override {
    std::error_code ec;
    if (!fs::exists(opts_.unitDir / unit_, ec)) return fail(sprintf("the service %s is not installed", unit_));
    TV_CHECK(uninstall());
    return install();
  }

  Result<void> uninstall() override {
    fs::path file = opts_.unitDir / unit_;
    std::error_code ec;
    if (!fs::exists(file, ec)) return fail(sprintf("the service %s is not installed", unit_));
    // Without a running systemd there is nothing to disable: removing the
    // file (and the links that enable made) is all there is to do.
    bool running = systemdRunning();
    if (running) (void)systemctl({"disable", unit_});
    fs::remove(opts_.unitDir / "multi-user.target.wants" / unit_, ec);
    if (!fs::remove(file, ec) && ec) return fail(sprintf("removing %s: %s", file.string(), ec.message()));
    if (running) (void)systemctl({"daemon-reload"});
    return {};
  }

 private:
  bool systemdRunning() const {
    std::error_code ec;
    return fs::is_directory(opts_.runtimeDir, ec);
  }

  Result<void> needSystemd() const {
    if (systemdRunning()) return {};
    return fail(sprintf(
        "systemd is not running on this machine (%s is missing); start the agent with \"tarvenhold-agent run\" "
        "under the service manager in use instead",
        opts_.runtimeDir.string()));
  }

  Result<void> systemctl(std::vector<std::string> args) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(90), realClock());
    CancelGuard guard(cancel);
    std::string what = "systemctl";
    for (const auto& a : args) what += " " + a;
    ProcessResult r = runProcess(ctx, opts_.systemctl, args);
    if (!r.err) return {};
    std::string out(trimSpace(r.output));
    if (!out.empty()) return fail(errorf("%s: %s", what, out));
    return fail(errorf("%s: %w", what, *r.err));
  }

  ServiceSettings settings_;
  ServiceProgram* program_;
  SystemdOptions opts_;
  std::string unit_;
};

}  // namespace

std::string unitName(const std::string& serviceName) {
  std::string out;
  for (size_t i = 0; i < serviceName.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(serviceName[i]);
    if (std::isupper(c)) {
      if (i > 0) out += '-';
      out += static_cast<char>(std::tolower(c));
    } else if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '-';
    }
  }
  return out + ".service";
}

std::string unitText(const ServiceSettings& s) {
  std::string exec = execWord(s.program.string());
  for (const auto& a : s.arguments) exec += " " + execWord(a);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(s.restartDelay).count();
  std::string text;
  text += "# " + oneLine(s.description) + "\n";
  text += "[Unit]\n";
  text += "Description=" + oneLine(s.displayName) + "\n";
  text += "Wants=network-online.target\n";
  text += "After=network-online.target\n\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "ExecStart=" + exec + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=" + std::to_string(secs) + "\n";
  text += "KillMode=mixed\n";
  text += "TimeoutStopSec=30\n";
  if (s.automaticStart) text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

std::unique_ptr<Service> newSystemdService(const ServiceSettings& settings, ServiceProgram* program,
                                           SystemdOptions options) {
  return std::make_unique<SystemdService>(settings, program, std::move(options));
}

Result<std::unique_ptr<Service>> newService(const ServiceSettings& settings, ServiceProgram* program) {
  return newSystemdService(settings, program, SystemdOptions{});
}

std::filesystem::path installerFolder() { return {}; }

}  // namespace tv::platform
