// An elevated run through the shell's "runas" prompt, waited for.
#include "platform/admin_run.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/process.h"
#include "platform/windows/com.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

using ShellExecuteExFn = BOOL(WINAPI*)(SHELLEXECUTEINFOW*);

// ShellExecuteExW of the system's own shell32.dll, looked up once.
ShellExecuteExFn shellExecuteEx() {
  static ShellExecuteExFn fn = [] {
    HMODULE shell = LoadLibraryExW(L"shell32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return shell ? reinterpret_cast<ShellExecuteExFn>(reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteExW"))) : nullptr;
  }();
  return fn;
}

}  // namespace

Result<void> runAsAdmin(const fs::path& program, const std::vector<std::string>& args) {
  // The shell asks its callers for COM on the calling thread.
  win::ComApartment apartment;
  ShellExecuteExFn run = shellExecuteEx();
  if (!run) return fail(Error(systemMessage(GetLastError())).withCode(kAdminNotAsked));
  std::wstring file = program.wstring();
  std::wstring params = widen(windowsArguments(args));
  std::wstring dir = program.parent_path().wstring();

  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = params.c_str();
  info.lpDirectory = dir.c_str();
  info.nShow = SW_HIDE;
  if (!run(&info)) {
    DWORD err = GetLastError();
    if (err == ERROR_CANCELLED) return fail(Error("the administrator prompt was declined").withCode(kAdminPromptDeclined));
    return fail(Error(systemMessage(err)).withCode(kAdminNotAsked));
  }
  if (!info.hProcess) return fail(Error("no process").withCode(kAdminNotStarted));
  DWORD waited = WaitForSingleObject(info.hProcess, INFINITE);
  DWORD err = GetLastError();
  CloseHandle(info.hProcess);
  if (waited != WAIT_OBJECT_0) {
    return fail(Error("waiting for the administrator step: " + systemMessage(err)).withCode(kAdminWaitFailed));
  }
  return {};
}

}  // namespace tv::platform
