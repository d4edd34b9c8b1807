/*
 * Finds, reads and waits on windows of other processes for the probe commands, and synthesizes key
 * presses. Window texts are read with timed messages, so a hung target costs a few seconds instead
 * of a stuck probe. Callers wrap the finders in waitUntil to wait for windows to appear or vanish.
 */
#include "desktop/testing/wine_probe/windows_util.h"

#include <cmath>
#include <cwchar>

namespace tv::probe {

HWND findAppWindow() { return FindWindowW(L"TarvenholdWindow", nullptr); }

std::vector<HWND> visibleWindows(const wchar_t* className, DWORD processId) {
  struct Search {
    const wchar_t* className;
    DWORD processId;
    std::vector<HWND> found;
  } search{className, processId, {}};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        // A processId of 0 accepts windows of every process.
        if (IsWindowVisible(window) && windowClass(window) == s->className && (!s->processId || pid == s->processId)) {
          s->found.push_back(window);
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::wstring windowClass(HWND window) {
  wchar_t name[256];
  int n = GetClassNameW(window, name, 256);
  // A failed GetClassNameW returns 0, which gives an empty class name.
  return std::wstring(name, n > 0 ? n : 0);
}

std::wstring windowText(HWND window) {
  DWORD_PTR length = 0;
  // Both messages time out after 5 s, so a hung window yields empty text. The buffer holds one
  // extra character for the terminator.
  if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 5000, &length)) return {};
  std::wstring text(length + 1, L'\0');
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_NORMAL, 5000,
                           &copied)) {
    return {};
  }
  // The text may change between the two messages, so the result is clamped to both what was copied
  // and the length reported earlier.
  text.resize(copied < length ? copied : length);
  return text;
}

bool waitUntil(double seconds, const std::function<bool()>& done) {
  // With 0 seconds, done is still checked once before giving up.
  ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    Sleep(50);
  }
}

void pressKey(WORD virtualKey) {
  INPUT inputs[2]{};
  inputs[0].type = INPUT_KEYBOARD;
  inputs[0].ki.wVk = virtualKey;
  inputs[0].ki.wScan = static_cast<WORD>(MapVirtualKeyW(virtualKey, MAPVK_VK_TO_VSC));
  inputs[1] = inputs[0];
  inputs[1].ki.dwFlags = KEYEVENTF_KEYUP;
  SendInput(2, inputs, sizeof(INPUT));
}

bool parseSeconds(const std::wstring& text, double& seconds) {
  wchar_t* end = nullptr;
  seconds = std::wcstod(text.c_str(), &end);
  // Rejects empty text, trailing characters such as "2s", infinities, NaN and negatives. seconds
  // is written even when the text is rejected.
  return !text.empty() && end && *end == L'\0' && std::isfinite(seconds) && seconds >= 0;
}

}  // namespace tv::probe
