#include "platform/elevation.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/com.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

bool isElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

bool elevationKeepsUserEnvironment() { return true; }

Result<std::optional<int>> runElevated(const fs::path& program, const std::string& arguments) {
  // The shell asks its callers for COM on the calling thread.
  win::ComApartment apartment;
  std::wstring file = program.wstring();
  std::wstring params = widen(arguments);
  std::wstring dir = program.parent_path().wstring();
  HINSTANCE h = ShellExecuteW(nullptr, L"runas", file.c_str(), params.c_str(), dir.c_str(), SW_SHOWNORMAL);
  // Values above 32 mean the program was started.
  if (reinterpret_cast<INT_PTR>(h) > 32) return std::optional<int>();
  DWORD err = GetLastError();
  if (err == ERROR_SUCCESS) err = static_cast<DWORD>(reinterpret_cast<INT_PTR>(h));
  if (err == ERROR_CANCELLED) return fail("the administrator prompt was cancelled");
  return fail(systemMessage(err));
}

}  // namespace tv::platform
