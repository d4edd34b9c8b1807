// Listeners of a loopback port on Linux: the kernel's listening sockets
// (socket diagnostics over netlink, else the tables in /proc/net), the
// sockets' processes through /proc/<pid>/fd, and systemd's main process of
// the service's unit.
#include "platform/listener_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/context.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/posix/proc_net.h"
#include "platform/posix/systemd.h"
#include "platform/process.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> readWhole(const char* path) {
  std::FILE* f = std::fopen(path, "re");
  if (!f) return std::nullopt;
  std::string text;
  char buf[16384];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The listening TCP sockets of one family as the kernel's socket diagnostics
// list them: only listeners are walked, however many connections the system
// has (the /proc tables list every one of them). Nothing when netlink can't
// be used here.
std::optional<std::vector<Row>> diagListeners(int family) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } msg{};
  msg.head.nlmsg_len = sizeof msg;
  msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << 10;  // TCP_LISTEN
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<Row> rows;
  alignas(nlmsghdr) char buf[32768];
  for (bool done = false; !done;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return std::nullopt;
    }
    int len = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      Row r;
      if (m->idiag_family == AF_INET) {
        r.addr[10] = r.addr[11] = 0xff;
        std::memcpy(r.addr.data() + 12, m->id.idiag_src, 4);
      } else {
        std::memcpy(r.addr.data(), m->id.idiag_src, 16);
      }
      r.port = ntohs(m->id.idiag_sport);
      r.uid = m->idiag_uid;
      r.inode = m->idiag_inode;
      rows.push_back(r);
    }
  }
  ::close(fd);
  return rows;
}

// The listening rows of a family: from socket diagnostics, else from its
// /proc table; nothing when neither can be read (an IPv6 table is missing
// where the system has no IPv6).
std::optional<std::vector<Row>> listeners(int family) {
  if (auto rows = diagListeners(family)) return rows;
  const bool v6 = family == AF_INET6;
  auto table = readWhole(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
  if (!table) return std::nullopt;
  return listeningRows(*table, v6);
}

bool isMapped(const Address& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), prefix, 12) == 0;
}

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0 || size_t(n) >= sizeof buf) return std::nullopt;
  return std::string(buf, size_t(n));
}

bool holdsSocket(const std::string& fdDir, const std::string& link) {
  DIR* d = ::opendir(fdDir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (readLink(fdDir + "/" + e->d_name) == link) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

std::string socketLink(uint64_t inode) { return sprintf("socket:[%d]", (long long)inode); }

}  // namespace

Result<std::vector<PortListener>> portListeners(std::string_view host, uint16_t port) {
  Address want{};
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    want[10] = want[11] = 0xff;
    std::memcpy(want.data() + 12, &v4, 4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    std::memcpy(want.data(), &v6, 16);
  } else {
    return fail(sprintf("%q is not a numeric address", host));
  }
  const bool wantV4 = isMapped(want);

  std::vector<PortListener> out;
  auto take = [&](const Row& r) {
    PortListener l;
    l.uid = r.uid;
    l.socket = r.inode;
    out.push_back(std::move(l));
  };
  if (wantV4) {
    auto tcp = listeners(AF_INET);
    if (!tcp) return fail("reading the listening sockets: " + std::string(std::strerror(errno)));
    Address any{};
    any[10] = any[11] = 0xff;
    for (const Row& r : *tcp) {
      if (r.port == port && (r.addr == want || r.addr == any)) take(r);
    }
    if (!out.empty()) return out;
  }
  auto tcp6 = listeners(AF_INET6);
  if (!tcp6) return out;
  const Address any6{};
  Address mappedAny{};
  mappedAny[10] = mappedAny[11] = 0xff;
  for (const Row& r : *tcp6) {
    if (r.port != port) continue;
    if (r.addr == want || r.addr == any6 || (wantV4 && r.addr == mappedAny)) take(r);
  }
  return out;
}

void identify(PortListener& l) {
  if (l.pid || !l.socket) return;
  const std::string link = socketLink(l.socket);
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    if (!pid || *end) continue;
    if (holdsSocket(sprintf("/proc/%d/fd", (long long)pid), link)) {
      l.pid = uint32_t(pid);
      break;
    }
  }
  ::closedir(proc);
  if (!l.pid) return;
  // The program file's name where it may be read, else the kernel's short name.
  if (auto exe = readLink(sprintf("/proc/%d/exe", (long long)l.pid))) {
    std::string name = fs::path(*exe).filename().string();
    if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
    l.program = name;
  } else if (auto comm = readWhole(sprintf("/proc/%d/comm", (long long)l.pid).c_str())) {
    l.program = std::string(trimSpace(*comm));
  }
}

bool isThisProcess(const PortListener& l) { return l.socket && holdsSocket("/proc/self/fd", socketLink(l.socket)); }

bool runsAsThisUser(const PortListener& l) { return l.uid && *l.uid == ::geteuid(); }

std::optional<uint32_t> servicePid(const std::string& serviceName) {
  std::error_code ec;
  if (::geteuid() != 0 || !fs::exists(SystemdOptions().runtimeDir, ec)) return std::nullopt;
  auto limit = withTimeout(Context::background(), std::chrono::seconds(5), realClock());
  CancelGuard done(limit.cancel);
  auto r = runProcess(limit.ctx, SystemdOptions().systemctl,
                      {"show", "-p", "MainPID", "--value", unitName(serviceName)});
  if (r.err) return std::nullopt;
  return uint32_t(std::strtoul(std::string(trimSpace(r.output)).c_str(), nullptr, 10));
}

bool listenerOwnersKnown() { return true; }

uint32_t thisProcessId() { return uint32_t(::getpid()); }
uint32_t thisUserId() { return uint32_t(::geteuid()); }

std::string userName(uint32_t uid) {
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found || !pw.pw_name) return "";
  return pw.pw_name;
}

}  // namespace tv::platform
