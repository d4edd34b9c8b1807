#include "platform/browser.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/windows/com.h"
#include "platform/windows/text.h"

namespace tv::platform {

Result<void> openInBrowser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("not a web address");
  // The shell asks its callers for COM on the calling thread.
  win::ComApartment apartment;
  std::wstring wide = widen(url);
  HINSTANCE h = ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Values above 32 mean success.
  if (reinterpret_cast<INT_PTR>(h) > 32) return {};
  DWORD err = GetLastError();
  if (err == ERROR_SUCCESS) err = static_cast<DWORD>(reinterpret_cast<INT_PTR>(h));
  return fail(systemMessage(err));
}

}  // namespace tv::platform
