#include "platform/remote_desktop.h"

#include <windows.h>

#include "base/paths.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

fs::path mstsc() {
  auto root = getEnvPath("SystemRoot");
  if (!root) {
    wchar_t buf[MAX_PATH] = {};
    UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
    root = fs::path(std::wstring(buf, n < MAX_PATH ? n : 0));
  }
  return *root / "System32" / "mstsc.exe";
}

}  // namespace

bool remoteDesktopAvailable() { return true; }

Result<void> openRemoteDesktop(const fs::path& connectionFile) {
  fs::path program = mstsc();
  std::wstring cmd = widen(windowsCommandLine(pathToUtf8(program), {pathToUtf8(connectionFile)}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return fail("starting " + pathToUtf8(program) + ": " + systemMessage(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tv::platform
