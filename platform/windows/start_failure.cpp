#include "platform/windows/start_failure.h"

#include <windows.h>

#include <shlobj.h>

#include <cstdio>

#include "platform/windows/text.h"

namespace tv::platform::win {
namespace fs = std::filesystem;

std::optional<fs::path> localAppFolder() {
  PWSTR base = nullptr;
  std::optional<fs::path> folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &base)) && base) {
    folder = fs::path(base) / L"Tarvenhold";
  }
  CoTaskMemFree(base);
  return folder;
}

std::optional<fs::path> writeStartLog(const std::string& line) {
  auto folder = localAppFolder();
  if (!folder) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*folder, ec);
  fs::path log = *folder / L"Tarvenhold.log";
  HANDLE h = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  SYSTEMTIME t;
  GetLocalTime(&t);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04u/%02u/%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond);
  std::string text = stamp + line + "\r\n";
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return log;
}

void reportStartFailure(const std::string& what, const std::string& todo) {
  auto log = writeStartLog("start: " + what);
  std::string text = "Tarvenhold couldn't start: " + what + ".\n\n" + todo;
  if (log) text += "\n\nThis is also written in " + narrow(log->wstring()) + ".";
  MessageBoxW(nullptr, widen(text).c_str(), L"Tarvenhold", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace tv::platform::win
