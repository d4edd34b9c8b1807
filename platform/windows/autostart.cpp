// Launch at login through the current user's Run key, and the Startup switch
// that Task Manager and Settings keep for each of its values.
#include "platform/autostart.h"

#include <windows.h>

#include "base/paths.h"
#include "platform/process.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// A binary value per Run value, of the same name; its first byte is odd when
// the user switched that value off (the rest says when).
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

Error registryError(const char* step, LSTATUS rc) {
  return Error(std::string(step) + ": " + systemMessage(static_cast<DWORD>(rc)));
}

bool samePathText(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Whether the user switched the Run value off. No switch means on, as for the
// system; one that can't be read counts as on too.
bool switchedOff(const wchar_t* name) {
  BYTE data[64];
  DWORD size = sizeof data;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, name, RRF_RT_REG_BINARY, nullptr, data, &size);
  return rc == ERROR_SUCCESS && size > 0 && (data[0] & 1);
}

}  // namespace

Result<bool> launchAtLoginEnabled(const LoginEntry&, const fs::path& program) {
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return false;
  if (rc != ERROR_SUCCESS) return fail(registryError("opening the Run key", rc));
  const std::wstring self = program.wstring();
  bool found = false;
  for (DWORD i = 0; !found; ++i) {
    wchar_t name[16384];
    DWORD nameLen = static_cast<DWORD>(std::size(name));
    DWORD type = 0, size = 0;
    rc = RegEnumValueW(key, i, name, &nameLen, nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) break;
    if ((type != REG_SZ && type != REG_EXPAND_SZ) || size == 0) continue;
    std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
    DWORD dataSize = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataSize) !=
        ERROR_SUCCESS) {
      continue;
    }
    data.resize(wcsnlen(data.c_str(), data.size()));
    found = samePathText(widen(commandLineProgram(narrow(data))), self) && !switchedOff(name);
  }
  RegCloseKey(key);
  return found;
}

Result<void> enableLaunchAtLogin(const LoginEntry& entry, const fs::path& program,
                                 const std::vector<std::string>& args) {
  std::vector<std::string> words = {pathToUtf8(program)};
  words.insert(words.end(), args.begin(), args.end());
  std::wstring data = widen(windowsArguments(words));
  std::wstring name = widen(entry.name);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return fail(registryError("opening the Run key", rc));
  rc = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return fail(registryError("writing the Run value", rc));
  // A switch left off in Task Manager would keep the value from running: the
  // user's new choice is to run it.
  rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kApprovedKey, name.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(registryError("clearing the Startup switch", rc));
  return {};
}

Result<void> disableLaunchAtLogin(const LoginEntry& entry) {
  std::wstring name = widen(entry.name);
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return fail(registryError("removing the Run value", rc));
  return {};
}

}  // namespace tv::platform
