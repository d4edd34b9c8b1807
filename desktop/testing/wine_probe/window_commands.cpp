// The app's main window (window, close-window), clicks on its tray icon
// (tray-click) and message boxes (message-box).
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "desktop/testing/wine_probe/answer.h"
#include "desktop/testing/wine_probe/commands.h"
#include "desktop/testing/wine_probe/windows_util.h"
#include "platform/windows/text.h"

namespace tv::probe {
namespace {

// Message id of every posted tray event. trayClickCommand puts the event in the low word of lParam
// and kTrayIconId in the high word, which is the layout the shell uses for icons set to version 4.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
// Where the icon is said to be: a point on the screen, as the shell passes it.
constexpr WPARAM kTrayPoint = MAKEWPARAM(200, 200);

// The DPI awareness a window was made with. The functions come from user32
// at run time: a system without them answers "unknown". wine 8 knows only
// unaware, system and per-monitor: it never answers the other two.
std::string dpiAwareness(HWND window) {
  using GetContext = DPI_AWARENESS_CONTEXT(WINAPI*)(HWND);
  using AreEqual = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT, DPI_AWARENESS_CONTEXT);
  // user32 is already loaded, because the probe imports its functions. A handle lookup is enough,
  // and there is nothing to free.
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  // Casting through void* turns the untyped FARPROC into the exact signature. A missing export
  // leaves the pointer null, and the check below answers "unknown" for it.
  auto getContext =
      reinterpret_cast<GetContext>(reinterpret_cast<void*>(GetProcAddress(user32, "GetWindowDpiAwarenessContext")));
  auto areEqual =
      reinterpret_cast<AreEqual>(reinterpret_cast<void*>(GetProcAddress(user32, "AreDpiAwarenessContextsEqual")));
  // describeWindow passes a null window here when the app's window wasn't found.
  if (!window || !getContext || !areEqual) return "unknown";
  DPI_AWARENESS_CONTEXT context = getContext(window);
  if (!context) return "unknown";
  // Contexts are matched with AreDpiAwarenessContextsEqual rather than ==, because the context a
  // window reports need not be the same handle value as these predefined ones. The first match
  // wins.
  const struct {
    DPI_AWARENESS_CONTEXT context;
    const char* name;
  } known[] = {
      {DPI_AWARENESS_CONTEXT_UNAWARE, "unaware"},
      {DPI_AWARENESS_CONTEXT_SYSTEM_AWARE, "system"},
      {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE, "per-monitor"},
      {DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2, "per-monitor-v2"},
      {DPI_AWARENESS_CONTEXT_UNAWARE_GDISCALED, "unaware-gdi-scaled"},
  };
  for (const auto& k : known) {
    if (areEqual(context, k.context)) return k.name;
  }
  return "unknown";
}

// Every field is defined for a null window too: found, visible, iconic and foreground are false,
// title is empty, pid is 0 and both awareness fields are "unknown".
Json describeWindow(HWND window) {
  DWORD pid = 0;
  if (window) GetWindowThreadProcessId(window, &pid);
  std::string dpi = dpiAwareness(window);
  return {{"found", window != nullptr},
          {"visible", window && IsWindowVisible(window)},
          {"iconic", window && IsIconic(window)},
          {"foreground", window && GetForegroundWindow() == window},
          {"title", window ? platform::narrow(windowText(window)) : std::string()},
          {"pid", pid},
          {"dpiAwareness", dpi},
          // Another process's own awareness can't be read from outside (wine
          // answers "unaware" for any other process): the window's stands in.
          {"processDpiAwareness", dpi}};
}

// Drops the trailing zeros that std::to_string leaves. 2.5 gives "2.500000", then "2.5". 3 gives
// "3.000000", then "3.", then "3".
std::string secondsText(double seconds) {
  std::string s = std::to_string(seconds);
  s.erase(s.find_last_not_of('0') + 1);
  if (s.back() == '.') s.pop_back();
  return s;
}

// code receives fail()'s result only when no window exists. Callers return it on a null window and
// ignore it otherwise.
HWND appWindowOrFail(int& code) {
  HWND window = findAppWindow();
  if (!window) code = fail("no window of class TarvenholdWindow");
  return window;
}

// The message text of a message box: its Static control that holds text (the
// other one shows the icon).
std::wstring messageText(HWND dialog) {
  std::wstring found;
  // The callback's return value drives the enumeration: TRUE moves on to the next child and FALSE
  // stops it. The result string reaches the callback through LPARAM.
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM param) -> BOOL {
        auto* text = reinterpret_cast<std::wstring*>(param);
        // Class names compare case-insensitively, hence the ordinal compare with case ignored. Any
        // child that isn't a Static is skipped.
        if (CompareStringOrdinal(windowClass(child).c_str(), -1, L"Static", -1, TRUE) != CSTR_EQUAL) return TRUE;
        // SS_TYPEMASK isolates the static's type, so an icon static is skipped whatever its other
        // style bits are.
        if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) return TRUE;
        *text = windowText(child);
        // Stops at the first Static with non-empty text. An empty match keeps the search going and
        // is overwritten by the next one.
        return text->empty();
      },
      reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

// Prints the app window's description, optionally after waiting for it to become visible or
// hidden. Each wait option takes a number of seconds, and the two exclude each other.
int windowCommand(const std::vector<std::wstring>& args) {
  Arguments a;
  std::string error;
  if (!parseArguments(args, {L"--wait-visible", L"--wait-hidden"}, {}, a, error)) return fail(error);
  if (!a.positional.empty()) return fail("window takes no file or name");
  if (a.option(L"--wait-visible") && a.option(L"--wait-hidden")) return fail("wait for visible or hidden, not both");
  double seconds = 0;
  if (const std::wstring* v = a.option(L"--wait-visible")) {
    if (!parseSeconds(*v, seconds)) return fail("--wait-visible needs a number of seconds");
    // The window is looked up again on every poll, since it may not exist yet or may be recreated
    // during the wait.
    bool shown = waitUntil(seconds, [] {
      HWND w = findAppWindow();
      return w && IsWindowVisible(w);
    });
    // On timeout the failure still carries the window's current state, looked up afresh.
    if (!shown) {
      return fail(describeWindow(findAppWindow()), "the window was not visible within " + secondsText(seconds) + " s");
    }
  } else if (const std::wstring* v = a.option(L"--wait-hidden")) {
    if (!parseSeconds(*v, seconds)) return fail("--wait-hidden needs a number of seconds");
    // A missing window counts as hidden, so a window destroyed during the wait also ends it.
    bool hidden = waitUntil(seconds, [] {
      HWND w = findAppWindow();
      return !w || !IsWindowVisible(w);
    });
    if (!hidden) {
      return fail(describeWindow(findAppWindow()), "the window was still visible after " + secondsText(seconds) + " s");
    }
  }
  // Without a wait this prints at once. A missing window is reported as found false, with exit
  // code 0.
  printLine(describeWindow(findAppWindow()));
  return 0;
}

// "posted" only means WM_CLOSE was queued, not that the window went away. window --wait-hidden can
// confirm that afterwards.
int closeWindowCommand(const std::vector<std::wstring>& args) {
  if (!args.empty()) return fail("close-window takes no arguments");
  int code = 0;
  HWND window = appWindowOrFail(code);
  if (!window) return code;
  if (!PostMessageW(window, WM_CLOSE, 0, 0)) {
    return fail("PostMessageW failed (error " + std::to_string(GetLastError()) + ")");
  }
  printLine({{"posted", true}});
  return 0;
}

// Simulates clicks on the app's tray icon by posting tray events straight to its window. --events
// picks lbuttonup, select or both, and both is the default.
int trayClickCommand(const std::vector<std::wstring>& args) {
  Arguments a;
  std::string error;
  if (!parseArguments(args, {L"--events"}, {}, a, error)) return fail(error);
  if (!a.positional.empty()) return fail("tray-click takes no file or name");
  std::wstring events = a.option(L"--events") ? *a.option(L"--events") : L"both";
  // A real click's order with version 4 of the icon: the button's release,
  // then the selection.
  std::vector<std::pair<UINT, const char*>> messages;
  if (events == L"lbuttonup" || events == L"both") messages.emplace_back(WM_LBUTTONUP, "lbuttonup");
  if (events == L"select" || events == L"both") messages.emplace_back(NIN_SELECT, "select");
  // Any other --events value leaves the list empty. This is checked before any window is looked
  // for.
  if (messages.empty()) return fail("--events is select, lbuttonup or both");
  int code = 0;
  HWND window = appWindowOrFail(code);
  if (!window) return code;
  Json posted = Json::array();
  for (const auto& [message, name] : messages) {
    // wParam carries the anchor point. A failed post stops the loop, leaving the earlier events
    // posted but not reported.
    if (!PostMessageW(window, kTrayMessage, kTrayPoint, MAKELPARAM(message, kTrayIconId))) {
      return fail("PostMessageW failed (error " + std::to_string(GetLastError()) + ")");
    }
    posted.push_back(name);
  }
  printLine({{"posted", posted}});
  return 0;
}

// Finds a visible message box, optionally by exact title, within --wait seconds (10 by default)
// and prints its title and text. With --press it also clicks OK, or else Cancel, and waits for the
// box to go.
int messageBoxCommand(const std::vector<std::wstring>& args) {
  Arguments a;
  std::string error;
  if (!parseArguments(args, {L"--title", L"--wait"}, {L"--press"}, a, error)) return fail(error);
  if (!a.positional.empty()) return fail("message-box takes no file or name");
  double seconds = 10;
  if (a.option(L"--wait") && !parseSeconds(*a.option(L"--wait"), seconds)) {
    return fail("--wait needs a number of seconds");
  }
  const std::wstring* title = a.option(L"--title");
  HWND dialog = nullptr;
  waitUntil(seconds, [&] {
    // #32770 is the dialog class that message boxes use. Without --title, the first visible one of
    // any process is taken.
    for (HWND w : visibleWindows(L"#32770")) {
      if (!title || windowText(w) == *title) {
        dialog = w;
        return true;
      }
    }
    return false;
  });
  // waitUntil's result isn't needed, because dialog stays null when nothing matched in time.
  if (!dialog) {
    std::string titleText = title ? platform::narrow(*title) : std::string();
    // The failure carries the same fields as a success, with found false and empty text.
    return fail({{"found", false}, {"title", titleText}, {"text", ""}},
                "no message box" + (title ? " titled \"" + titleText + "\"" : std::string()) + " appeared within " +
                    secondsText(seconds) + " s");
  }
  Json out{{"found", true},
           {"title", platform::narrow(windowText(dialog))},
           {"text", platform::narrow(messageText(dialog))}};
  if (a.has(L"--press")) {
    // Its OK button, or Close (IDCANCEL) where it has no OK.
    HWND button = nullptr;
    // IDOK is tried before IDCANCEL, and a hidden button doesn't count.
    for (int id : {IDOK, IDCANCEL}) {
      HWND b = GetDlgItem(dialog, id);
      if (b && IsWindowVisible(b)) {
        button = b;
        break;
      }
    }
    if (!button) return fail(out, "the message box has no OK or Close button");
    // A dialog that is destroyed or only hidden both count as closed.
    auto gone = [dialog] { return !IsWindow(dialog) || !IsWindowVisible(dialog); };
    DWORD_PTR ignored;
    // The timed send stops a hung dialog from blocking the probe for more than 5 s. Its result is
    // ignored, because the outcome is judged by whether the dialog goes away.
    SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 5000, &ignored);
    if (!waitUntil(5, gone)) {
      // The click went nowhere (the button needs its window active): the
      // command the click would have sent.
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
      if (!waitUntil(5, gone)) return fail(out, "the message box did not close");
    }
  }
  printLine(out);
  return 0;
}

}  // namespace tv::probe
