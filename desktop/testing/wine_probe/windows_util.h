// Finding and waiting for windows of other processes, and pressing keys.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tv::probe {

// The app's main window, or null.
HWND findAppWindow();
// Visible top-level windows of `className`, of the process `processId` (any
// process when 0).
std::vector<HWND> visibleWindows(const wchar_t* className, DWORD processId = 0);
std::wstring windowClass(HWND window);
// The window's text through WM_GETTEXT, which wine carries between processes.
std::wstring windowText(HWND window);
// Polls `done` until it holds or `seconds` pass; true when it held.
bool waitUntil(double seconds, const std::function<bool()>& done);
// A press and release of a key, as typed: it goes to the foreground thread.
void pressKey(WORD virtualKey);
// Parses a number of seconds (>= 0); false when it isn't one.
bool parseSeconds(const std::wstring& text, double& seconds);

}  // namespace tv::probe
