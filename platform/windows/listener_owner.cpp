// Listeners of a loopback port on Windows: the IP helper's TCP table with
// owning PIDs, the service manager's process of the service, and the
// listener's program and user.
#include "platform/listener_owner.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/format.h"
#include "platform/windows/text.h"

// GetExtendedTcpTable of iphlpapi.dll, declared from its documented contract:
// the table of the address family's TCP endpoints of the class asked for,
// written into a caller's buffer whose size is given and returned.
extern "C" DWORD WINAPI GetExtendedTcpTable(PVOID table, PDWORD size, BOOL order, ULONG family, int tableClass,
                                            ULONG reserved);

namespace tv::platform {
namespace {

// The table classes and rows as documented (TCP_TABLE_OWNER_PID_LISTENER,
// MIB_TCPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID); ports in network order in
// the low 16 bits, IPv4 addresses in network order.
constexpr int kOwnerPidListener = 3;
constexpr DWORD kListenState = 2;

struct Tcp4Row {
  DWORD state;
  DWORD localAddr;
  DWORD localPort;
  DWORD remoteAddr;
  DWORD remotePort;
  DWORD owningPid;
};

struct Tcp6Row {
  UCHAR localAddr[16];
  DWORD localScopeId;
  DWORD localPort;
  UCHAR remoteAddr[16];
  DWORD remoteScopeId;
  DWORD remotePort;
  DWORD state;
  DWORD owningPid;
};

// The table of one family: a count followed by the rows.
Result<std::vector<char>> table(ULONG family) {
  std::vector<char> buf(16 * 1024);
  for (int tries = 0; tries < 5; ++tries) {
    DWORD size = DWORD(buf.size());
    DWORD r = GetExtendedTcpTable(buf.data(), &size, FALSE, family, kOwnerPidListener, 0);
    if (r == NO_ERROR) return buf;
    if (r != ERROR_INSUFFICIENT_BUFFER) return fail("reading the TCP table: " + systemMessage(r));
    buf.resize(size_t(size) + 4096);
  }
  return fail("reading the TCP table: it keeps growing");
}

template <class Row>
std::vector<Row> rows(const std::vector<char>& buf) {
  DWORD n = 0;
  std::memcpy(&n, buf.data(), sizeof n);
  // The rows follow the count, aligned as the structure's members are.
  const size_t offset = alignof(Row) > sizeof(DWORD) ? alignof(Row) : sizeof(DWORD);
  size_t room = buf.size() > offset ? (buf.size() - offset) / sizeof(Row) : 0;
  std::vector<Row> out(std::min<size_t>(n, room));
  if (!out.empty()) std::memcpy(out.data(), buf.data() + offset, out.size() * sizeof(Row));
  return out;
}

uint16_t portOf(DWORD raw) { return ntohs(uint16_t(raw & 0xffff)); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// The user of a process's token, as a copy of its SID; empty when it can't be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  Handle closeToken(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buf(size);
  if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  DWORD length = GetLengthSid(sid);
  auto* begin = static_cast<unsigned char*>(sid);
  return std::vector<unsigned char>(begin, begin + length);
}

}  // namespace

Result<std::vector<PortListener>> portListeners(std::string_view host, uint16_t port) {
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  bool isV4 = inet_pton(AF_INET, h.c_str(), &v4) == 1;
  if (!isV4 && inet_pton(AF_INET6, h.c_str(), &v6) != 1) return fail(sprintf("%q is not a numeric address", host));

  std::vector<PortListener> out;
  if (isV4) {
    auto buf = TV_TRY(table(AF_INET));
    for (const Tcp4Row& r : rows<Tcp4Row>(buf)) {
      if (r.state != kListenState || portOf(r.localPort) != port) continue;
      if (r.localAddr == v4.s_addr || r.localAddr == INADDR_ANY) out.push_back({.pid = r.owningPid});
    }
    if (!out.empty()) return out;
  }
  // A system without IPv6 has no such table: nothing listens there.
  auto buf = table(AF_INET6);
  if (!buf) return out;
  static const unsigned char any6[16] = {};
  for (const Tcp6Row& r : rows<Tcp6Row>(*buf)) {
    if (r.state != kListenState || portOf(r.localPort) != port) continue;
    bool match = std::memcmp(r.localAddr, any6, 16) == 0 || (!isV4 && std::memcmp(r.localAddr, &v6, 16) == 0);
    if (match) out.push_back({.pid = r.owningPid});
  }
  return out;
}

void identify(PortListener& l) {
  if (!l.pid || !l.program.empty()) return;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, l.pid));
  if (!process.get()) return;
  wchar_t path[MAX_PATH * 4];
  DWORD size = DWORD(std::size(path));
  if (!QueryFullProcessImageNameW(process.get(), 0, path, &size)) return;
  std::wstring_view full(path, size);
  size_t slash = full.find_last_of(L"\\/");
  l.program = narrow(slash == std::wstring_view::npos ? full : full.substr(slash + 1));
}

bool isThisProcess(const PortListener& l) { return l.pid != 0 && l.pid == GetCurrentProcessId(); }

bool runsAsThisUser(const PortListener& l) {
  if (!l.pid) return false;
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, l.pid));
  if (!process.get()) return false;
  auto theirs = tokenUser(process.get());
  auto ours = tokenUser(GetCurrentProcess());
  return !theirs.empty() && theirs == ours;
}

std::optional<uint32_t> servicePid(const std::string& serviceName) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  uint32_t pid = 0;
  if (SC_HANDLE service = OpenServiceW(manager, widen(serviceName).c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                             &needed) &&
        status.dwCurrentState == SERVICE_RUNNING) {
      pid = status.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return pid;
}

bool listenerOwnersKnown() {
  // Wine's ntdll exports its version; its TCP table has no owners.
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return !wine;
}

uint32_t thisProcessId() { return GetCurrentProcessId(); }
uint32_t thisUserId() { return 0; }

std::string userName(uint32_t) { return ""; }

}  // namespace tv::platform
