// Services on Windows: the service control manager registers, starts and
// stops the service; run hands the process to the manager's dispatcher when
// the manager started it and falls back to the console (Ctrl+C) otherwise.
#include "platform/service.h"

#include <windows.h>
#include <tlhelp32.h>

#include <atomic>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/paths.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace {

class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ScHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

Error sysError(std::string_view step, DWORD err) { return Error(std::string(step) + ": " + systemMessage(err)); }

// Whether the service manager started this process: its parent is
// services.exe. Asked before handing the process to the dispatcher, which
// may otherwise wait for a manager that never calls.
bool startedByServiceManager() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return false;
  DWORD self = GetCurrentProcessId(), parent = 0;
  std::wstring parentName;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == self) parent = e.th32ParentProcessID;
  }
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok && parent; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == parent) parentName = e.szExeFile;
  }
  CloseHandle(snap);
  return !parentName.empty() && CompareStringOrdinal(parentName.c_str(), -1, L"services.exe", -1, TRUE) == CSTR_EQUAL;
}

class WinService;

// The service the dispatcher runs; one per process.
std::atomic<WinService*> gRunning{nullptr};

class WinService : public Service {
 public:
  WinService(ServiceSettings s, ServiceProgram* p) : settings_(std::move(s)), program_(p), name_(widen(settings_.name)) {}

  Result<void> run() override {
    if (!program_) return fail("no program to run");
    stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    stoppedEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stopEvent_ || !stoppedEvent_) return fail(sysError("making an event", GetLastError()));
    gRunning = this;
    SERVICE_TABLE_ENTRYW table[] = {{name_.data(), &WinService::serviceMain}, {nullptr, nullptr}};
    Result<void> out;
    if (!startedByServiceManager()) {
      out = runInConsole();
    } else if (StartServiceCtrlDispatcherW(table)) {
      out = result_;
    } else if (DWORD err = GetLastError(); err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      out = runInConsole();
    } else {
      out = fail(sysError("connecting to the service manager", err));
    }
    gRunning = nullptr;
    CloseHandle(stopEvent_);
    CloseHandle(stoppedEvent_);
    return out;
  }

  Result<void> available() override { return {}; }

  Result<void> start() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return fail(sysError("opening the service manager", GetLastError()));
    ScHandle s(OpenServiceW(m.get(), name_.c_str(), SERVICE_START));
    if (!s) return fail(openError(GetLastError()));
    if (!StartServiceW(s.get(), 0, nullptr)) return fail(sysError("starting " + settings_.name, GetLastError()));
    return {};
  }

  Result<void> stop() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return fail(sysError("opening the service manager", GetLastError()));
    ScHandle s(OpenServiceW(m.get(), name_.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (!s) return fail(openError(GetLastError()));
    SERVICE_STATUS st{};
    if (!ControlService(s.get(), SERVICE_CONTROL_STOP, &st)) {
      DWORD err = GetLastError();
      // Not running is what was asked for; one already stopping is waited for.
      if (err == ERROR_SERVICE_NOT_ACTIVE) return {};
      if (err != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !QueryServiceStatus(s.get(), &st)) {
        return fail(sysError("stopping " + settings_.name, err));
      }
    }
    // The program has its own limits for stopping; this only keeps a hung
    // service from blocking the caller for ever.
    ULONGLONG deadline = GetTickCount64() + 60000;
    while (st.dwCurrentState != SERVICE_STOPPED) {
      if (GetTickCount64() > deadline) return fail(sysError("stopping " + settings_.name, ERROR_TIMEOUT));
      Sleep(300);
      if (!QueryServiceStatus(s.get(), &st)) return fail(sysError("asking for the service's state", GetLastError()));
    }
    return {};
  }

  Result<void> install() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
    if (!m) return fail(sysError("opening the service manager", GetLastError()));
    std::wstring cmd = commandLine();
    std::wstring display = widen(settings_.displayName);
    ScHandle s(CreateServiceW(m.get(), name_.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                              startType(), SERVICE_ERROR_NORMAL, cmd.c_str(), nullptr, nullptr, nullptr, nullptr,
                              nullptr));
    if (!s) {
      DWORD err = GetLastError();
      if (err == ERROR_SERVICE_EXISTS) return fail(sprintf("service %s already exists", settings_.name));
      if (err == ERROR_SERVICE_MARKED_FOR_DELETE) return fail(markedError());
      return fail(sysError("creating the service", err));
    }
    if (auto r = describe(s.get()); !r) {
      DeleteService(s.get());
      return r;
    }
    return {};
  }

  Result<void> update() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return fail(sysError("opening the service manager", GetLastError()));
    // Setting a restart as the recovery needs the right to start it.
    ScHandle s(OpenServiceW(m.get(), name_.c_str(), SERVICE_CHANGE_CONFIG | SERVICE_START));
    if (!s) return fail(openError(GetLastError()));
    std::wstring cmd = commandLine();
    std::wstring display = widen(settings_.displayName);
    // Everything CreateService sets, the account included; an empty list
    // (two terminating zeros) clears dependencies someone may have added.
    static constexpr wchar_t kNoDependencies[2] = {0, 0};
    if (!ChangeServiceConfigW(s.get(), SERVICE_WIN32_OWN_PROCESS, startType(), SERVICE_ERROR_NORMAL, cmd.c_str(),
                              nullptr, nullptr, kNoDependencies, L"LocalSystem", L"", display.c_str())) {
      DWORD err = GetLastError();
      if (err == ERROR_SERVICE_MARKED_FOR_DELETE) return fail(markedError());
      return fail(sysError("changing " + settings_.name, err));
    }
    return describe(s.get());
  }

  Result<void> uninstall() override {
    ScHandle m(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!m) return fail(sysError("opening the service manager", GetLastError()));
    {
      ScHandle s(OpenServiceW(m.get(), name_.c_str(), DELETE));
      if (!s) return fail(openError(GetLastError()));
      if (!DeleteService(s.get())) {
        DWORD err = GetLastError();
        if (err == ERROR_SERVICE_MARKED_FOR_DELETE) return fail(markedError());
        return fail(sysError("removing " + settings_.name, err));
      }
    }
    // The manager deletes the service when the last handle to it closes; one
    // that can still be opened after ours closed is held by another program.
    for (int i = 0; i < 10; ++i) {
      ScHandle s(OpenServiceW(m.get(), name_.c_str(), SERVICE_QUERY_STATUS));
      if (!s) return {};
      Sleep(100);
    }
    return fail(markedError());
  }

 private:
  std::wstring commandLine() const {
    return widen(windowsCommandLine(pathToUtf8(settings_.program), settings_.arguments));
  }

  DWORD startType() const { return settings_.automaticStart ? SERVICE_AUTO_START : SERVICE_DEMAND_START; }

  Error markedError() const {
    return Error(sprintf("the service %s is marked for deletion: Windows removes it once every program that has it "
                         "open (such as the Services console) is closed",
                         settings_.name));
  }

  // The description and the recovery: restart after the delay on every
  // failure (the last action repeats).
  Result<void> describe(SC_HANDLE s) const {
    std::wstring desc = widen(settings_.description);
    SERVICE_DESCRIPTIONW d{desc.data()};
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_DESCRIPTION, &d)) {
      return fail(sysError("setting the description", GetLastError()));
    }
    SC_ACTION action{SC_ACTION_RESTART,
                     static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(settings_.restartDelay).count())};
    SERVICE_FAILURE_ACTIONSW fa{};
    fa.dwResetPeriod = INFINITE;
    fa.cActions = 1;
    fa.lpsaActions = &action;
    if (!ChangeServiceConfig2W(s, SERVICE_CONFIG_FAILURE_ACTIONS, &fa)) {
      return fail(sysError("setting the recovery actions", GetLastError()));
    }
    return {};
  }

  Error openError(DWORD err) const {
    if (err == ERROR_SERVICE_DOES_NOT_EXIST) return Error(sprintf("service %s is not installed", settings_.name));
    return sysError("opening " + settings_.name, err);
  }

  // --- started from a console ---

  static BOOL WINAPI consoleHandler(DWORD type) {
    WinService* self = gRunning.load();
    if (!self) return FALSE;
    SetEvent(self->stopEvent_);
    // For a closing console, logoff or shutdown the process ends when this
    // returns: give the program its time to stop in order.
    if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) {
      WaitForSingleObject(self->stoppedEvent_, 20000);
    }
    return TRUE;
  }

  Result<void> runInConsole() {
    SetConsoleCtrlHandler(&WinService::consoleHandler, TRUE);
    auto started = program_->start();
    if (!started) {
      SetConsoleCtrlHandler(&WinService::consoleHandler, FALSE);
      return fail(Error::wrap("starting", started.error()));
    }
    WaitForSingleObject(stopEvent_, INFINITE);
    auto stopped = program_->stop();
    SetEvent(stoppedEvent_);
    SetConsoleCtrlHandler(&WinService::consoleHandler, FALSE);
    return stopped;
  }

  // --- started by the service manager ---

  static DWORD WINAPI controlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
    auto* self = static_cast<WinService*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN:
        self->report(SERVICE_STOP_PENDING, 30000);
        SetEvent(self->stopEvent_);
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  static void WINAPI serviceMain(DWORD, LPWSTR*) {
    WinService* self = gRunning.load();
    if (!self) return;
    self->status_ = RegisterServiceCtrlHandlerExW(self->name_.c_str(), &WinService::controlHandler, self);
    if (!self->status_) {
      self->result_ = fail(sysError("registering with the service manager", GetLastError()));
      return;
    }
    self->report(SERVICE_START_PENDING, 10000);
    auto started = self->program_->start();
    if (!started) {
      self->result_ = fail(Error::wrap("starting", started.error()));
      self->report(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR);
      return;
    }
    self->report(SERVICE_RUNNING, 0);
    WaitForSingleObject(self->stopEvent_, INFINITE);
    self->result_ = self->program_->stop();
    self->report(SERVICE_STOPPED, 0, self->result_ ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
  }

  void report(DWORD state, DWORD waitHint, DWORD exitCode = NO_ERROR) {
    std::lock_guard lock(statusMu_);
    SERVICE_STATUS st{};
    st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    st.dwCurrentState = state;
    st.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
    st.dwWin32ExitCode = exitCode;
    st.dwServiceSpecificExitCode = exitCode == ERROR_SERVICE_SPECIFIC_ERROR ? 1 : 0;
    st.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint_;
    st.dwWaitHint = waitHint;
    SetServiceStatus(status_, &st);
  }

  ServiceSettings settings_;
  ServiceProgram* program_;
  std::wstring name_;
  HANDLE stopEvent_ = nullptr;
  HANDLE stoppedEvent_ = nullptr;
  SERVICE_STATUS_HANDLE status_ = nullptr;
  std::mutex statusMu_;
  DWORD checkPoint_ = 0;
  Result<void> result_;
};

}  // namespace

Result<std::unique_ptr<Service>> newService(const ServiceSettings& settings, ServiceProgram* program) {
  return std::unique_ptr<Service>(std::make_unique<WinService>(settings, program));
}

std::filesystem::path installerFolder() {
  // The entry the installer writes before it has the agent install the service.
  static constexpr wchar_t kEntry[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tarvenhold";
  DWORD size = 0;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEntry, L"InstallLocation", RRF_RT_REG_SZ, nullptr, nullptr, &size) !=
          ERROR_SUCCESS ||
      size < 2 * sizeof(wchar_t)) {
    return {};
  }
  std::wstring text(size / sizeof(wchar_t), L'\0');
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kEntry, L"InstallLocation", RRF_RT_REG_SZ, nullptr, text.data(), &size) !=
      ERROR_SUCCESS) {
    return {};
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  std::filesystem::path folder(text);
  std::error_code ec;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, ec)) return {};
  return folder.lexically_normal();
}

}  // namespace tv::platform
