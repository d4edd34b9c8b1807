#include "platform/new_file.h"

#include <windows.h>

#include "base/paths.h"
#include "platform/windows/text.h"

namespace tv::platform {

Result<void> createNewFile(const std::filesystem::path& path, std::string_view bytes, int) {
  auto sysError = [&](std::string_view step, DWORD err) {
    return Error(std::string(step) + " " + pathToUtf8(path) + ": " + systemMessage(err));
  };
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(sysError("creating", GetLastError()));
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
      Error e = sysError("writing", GetLastError());
      CloseHandle(h);
      return fail(e);
    }
    done += n;
  }
  if (!CloseHandle(h)) return fail(sysError("closing", GetLastError()));
  return {};
}

}  // namespace tv::platform
