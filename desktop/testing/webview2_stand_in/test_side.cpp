#include "test_side.h"

#include <windows.h>

#include <cwchar>
#include <mutex>

#include "text.h"

namespace tv::desktop::testing::stand_in {
namespace {

// Taken as the DLL's static objects are made, when it loads.
const ULONGLONG loadedAt = GetTickCount64();

std::wstring environmentVariable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  // 0 means unset or empty. Otherwise n counts the terminating null, so the second call returns
  // the length without it, and the resize drops the spare character.
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

std::wstring ownFolder() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ownFolder), &self);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring p(path, n);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// CreateDirectoryW for each ancestor in turn; the ones that exist (and the
// drive itself) fail harmlessly.
void makeFolders(const std::wstring& path) {
  // Starting the search at index 3 skips the separator of a drive root such as C:\.
  for (size_t i = path.find_first_of(L"\\/", 3); i != std::wstring::npos; i = path.find_first_of(L"\\/", i + 1)) {
    CreateDirectoryW(path.substr(0, i).c_str(), nullptr);
  }
  CreateDirectoryW(path.c_str(), nullptr);
}

struct Log {
  std::mutex mu;
  HANDLE file = INVALID_HANDLE_VALUE;
};

Log& log() {
  static Log l;
  return l;
}

}  // namespace

const std::wstring& folder() {
  static const std::wstring path = [] {
    std::wstring p = environmentVariable(L"TARVENHOLD_STAND_IN_DIR");
    while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
    if (p.empty()) p = ownFolder();
    makeFolders(p);
    makeFolders(p + L"\\commands");
    return p;
  }();
  return path;
}

void record(std::string_view event, const Fields& fields) {
  Fields line = Fields::object();
  line["event"] = event;
  line["t"] = GetTickCount64() - loadedAt;
  for (const auto& [key, value] : fields.items()) line[key] = value;
  // error_handler_t::replace substitutes invalid UTF-8 instead of throwing, so a bad string can't
  // stop the line being logged.
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

  Log& l = log();
  std::lock_guard lock(l.mu);
  if (l.file == INVALID_HANDLE_VALUE) {
    // Shared for reading, writing and deleting: the test reads it at any time.
    l.file = CreateFileW((folder() + L"\\events.jsonl").c_str(), FILE_APPEND_DATA,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (l.file == INVALID_HANDLE_VALUE) return;
  }
  DWORD written = 0;
  WriteFile(l.file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  FlushFileBuffers(l.file);
}

bool failureRequested(std::wstring_view step) { return environmentVariable(L"TARVENHOLD_STAND_IN_FAIL") == step; }

DWORD startDelayMs() {
  std::wstring text = environmentVariable(L"TARVENHOLD_STAND_IN_START_MS");
  return text.empty() ? 0 : static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10));
}

}  // namespace tv::desktop::testing::stand_in
