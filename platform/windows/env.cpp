#include "platform/env.h"

#include <windows.h>

#include <cstdlib>

#include "platform/windows/text.h"

namespace tv::platform {

static std::optional<std::wstring> wideEnv(const char* name) {
  std::wstring wname = widen(name);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n <= 1) return std::nullopt;
  std::wstring out(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), out.data(), n);
  out.resize(n);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> getEnv(const char* name) {
  auto w = wideEnv(name);
  if (!w) return std::nullopt;
  return narrow(*w);
}

std::optional<std::filesystem::path> getEnvPath(const char* name) {
  auto w = wideEnv(name);
  if (!w) return std::nullopt;
  return std::filesystem::path(*w);
}

}  // namespace tv::platform

namespace tv::platform {

void setEnv(const char* name, const std::string& value) {
  std::wstring wname = widen(name);
  if (value.empty()) {
    SetEnvironmentVariableW(wname.c_str(), nullptr);
    _wputenv_s(wname.c_str(), L"");
  } else {
    std::wstring wvalue = widen(value);
    SetEnvironmentVariableW(wname.c_str(), wvalue.c_str());
    _wputenv_s(wname.c_str(), wvalue.c_str());
  }
}

}  // namespace tv::platform
