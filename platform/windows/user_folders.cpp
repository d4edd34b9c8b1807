#include "platform/user_folders.h"

#include <windows.h>

#include "platform/env.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

Result<fs::path> userConfigDir() {
  auto appData = getEnvPath("AppData");
  if (!appData || !appData->is_absolute()) return fail("the AppData folder is not set");
  return *appData;
}

Result<fs::path> userScratchDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  DWORD n = GetTempPathW(static_cast<DWORD>(std::size(buf)), buf);
  if (n == 0 || n >= std::size(buf)) return fail("finding the temporary folder: " + systemMessage(GetLastError()));
  return fs::path(std::wstring(buf, n));
}

std::string programFileName(std::string_view base) { return std::string(base) + ".exe"; }

}  // namespace tv::platform
