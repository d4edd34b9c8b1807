// A stand-in for the desktop app's Win32 side, for checking the probe under
// wine: a window of the app's class and title that answers the tray icon's
// messages as the app does (a TrackPopupMenu menu on WM_CONTEXTMENU, showing
// itself on a click, hiding on WM_CLOSE) and prints what happened, one line
// each: "chosen ID", "lbuttonup", "select", "close".
//   tarvenhold-probe-fake-app [--dpi unaware|system|per-monitor|per-monitor-v2|unaware-gdi-scaled]
//   tarvenhold-probe-fake-app --message-box TITLE TEXT   (shows it, then exits 1)
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cwchar>

namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kQuitId = 4;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void showMenu(HWND window, int x, int y) {
  HMENU menu = CreatePopupMenu();
  AppendMenuW(menu, MF_STRING, 1, L"&Open Tarvenhold");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING | MF_GRAYED, 2, L"Not available");
  AppendMenuW(menu, MF_STRING, 3, L"Smith && Sons");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, kQuitId, L"&Quit");
  SetForegroundWindow(window);
  UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, window, nullptr);
  DestroyMenu(menu);
  char line[32];
  std::snprintf(line, sizeof(line), "chosen %u", chosen);
  say(line);
  if (chosen == kQuitId) DestroyWindow(window);
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CLOSE:
      ShowWindow(window, SW_HIDE);
      say("close");
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case kTrayMessage:
      switch (LOWORD(lParam)) {
        case WM_CONTEXTMENU:
          showMenu(window, static_cast<short>(LOWORD(wParam)), static_cast<short>(HIWORD(wParam)));
          break;
        case WM_LBUTTONUP:
          say("lbuttonup");
          break;
        case NIN_SELECT:
          ShowWindow(window, SW_SHOW);
          say("select");
          break;
      }
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc == 4 && std::wcscmp(argv[1], L"--message-box") == 0) {
    int answer = MessageBoxW(nullptr, argv[3], argv[2], MB_OK | MB_ICONERROR);
    std::printf("message-box %d\n", answer);
    return 1;
  }
  if (argc == 3 && std::wcscmp(argv[1], L"--dpi") == 0) {
    // The window takes its thread's awareness when it is made.
    const struct {
      const wchar_t* name;
      DPI_AWARENESS_CONTEXT context;
    } known[] = {{L"unaware", DPI_AWARENESS_CONTEXT_UNAWARE},
                 {L"system", DPI_AWARENESS_CONTEXT_SYSTEM_AWARE},
                 {L"per-monitor", DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE},
                 {L"per-monitor-v2", DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2},
                 {L"unaware-gdi-scaled", DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED}};
    for (const auto& k : known) {
      if (std::wcscmp(argv[2], k.name) == 0 && !SetThreadDpiAwarenessContext(k.context)) say("dpi not set");
    }
  }
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = windowProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"TarvenholdWindow";
  RegisterClassW(&windowClass);
  HWND window = CreateWindowExW(0, L"TarvenholdWindow", L"Tarvenhold", WS_OVERLAPPEDWINDOW, 100, 100, 480, 360,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
  ShowWindow(window, SW_SHOW);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
