// The TLS side of the test portal on Linux: certificates made once per test
// process with the openssl command, and one socat process per portal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "agent/portal/testing/tls_front.h"

extern char** environ;

namespace tv::testportal {
namespace fs = std::filesystem;

namespace {

// A folder with a trusted CA ("ca.pem"), a second CA that nobody trusts, and a
// server certificate of each for 127.0.0.1 and localhost.
struct Certificates {
  fs::path dir;
  std::optional<Error> err;

  Certificates() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "tv-test-portal-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) {
      err = Error("can't make a folder for the test certificates");
      return;
    }
    dir = tmpl;
    std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "keyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=serverAuth\n";
    std::string script =
        "set -e\n"
        "cd '" + dir.string() + "'\n"
        "for who in trusted untrusted; do\n"
        "  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650"
        " -keyout $who-ca.key -out $who-ca.pem -subj \"/CN=Tarvenhold test CA ($who)\""
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign\n"
        "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout $who-server.key -out $who-server.csr -subj /CN=localhost\n"
        "  openssl x509 -req -in $who-server.csr -CA $who-ca.pem -CAkey $who-ca.key -CAcreateserial"
        " -days 3650 -extfile server.ext -out $who-server.pem\n"
        "done\n";
    std::ofstream(dir / "make.sh") << script;
    std::string cmd = "sh '" + (dir / "make.sh").string() + "' >'" + (dir / "make.log").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream log(dir / "make.log");
      std::stringstream s;
      s << log.rdbuf();
      err = Error("making the test certificates failed: " + s.str());
    }
  }
  ~Certificates() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Certificates& certificates() {
  static Certificates certs;
  return certs;
}

bool accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class SocatFront final : public TlsFront {
 public:
  SocatFront(pid_t pid, uint16_t port, std::string caFile) : pid_(pid), port_(port), caFile_(std::move(caFile)) {}
  ~SocatFront() override { stop(pid_); }
  uint16_t port() const override { return port_; }
  std::string caFile() const override { return caFile_; }

  // Ends socat and the children it forked for connections (its process group).
  static void stop(pid_t pid) {
    kill(-pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }

 private:
  pid_t pid_;
  uint16_t port_;
  std::string caFile_;
};

}  // namespace

Result<std::unique_ptr<TlsFront>> startTlsFront(uint16_t backendPort, bool untrusted,
                                                const std::function<uint16_t()>& pickPort) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  Certificates& certs = certificates();
  if (certs.err) return fail(*certs.err);
  std::string who = untrusted ? "untrusted" : "trusted";
  std::string cert = (certs.dir / (who + "-server.pem")).string();
  std::string key = (certs.dir / (who + "-server.key")).string();

  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = pickPort();
    std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) +
                         ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert + ",key=" + key;
    std::string target = "TCP:127.0.0.1:" + std::to_string(backendPort);
    std::string log = (certs.dir / ("socat-" + std::to_string(port) + ".log")).string();
    const char* argv[] = {"socat", listen.c_str(), target.c_str(), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "socat", &files, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail("can't start socat (is it installed?): " + std::string(strerror(rc)));

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool exited = false;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (accepts(port)) {
        return std::unique_ptr<TlsFront>(
            new SocatFront(pid, port, (certs.dir / "trusted-ca.pem").string()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited) {
      SocatFront::stop(pid);
      return fail("socat did not start listening");
    }
    // Most likely the port was taken in the meantime: try another.
  }
  return fail("socat could not listen");
}

void setCertFileVariable(const std::string& path) { setenv("SSL_CERT_FILE", path.c_str(), 1); }

}  // namespace tv::testportal
