// tray-menu: opens the app's tray menu as a right click on its icon does,
// reads every item, and chooses one with the keyboard as a person would, or
// closes the menu with Escape. The menu is never left open.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/testing/wine_probe/answer.h"
#include "desktop/testing/wine_probe/commands.h"
#include "desktop/testing/wine_probe/menu_reader.h"
#include "desktop/testing/wine_probe/windows_util.h"
#include "platform/windows/text.h"

namespace tv::probe {
namespace {

constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayIconId = 1;
constexpr WPARAM kTrayPoint = MAKEWPARAM(200, 200);
constexpr double kMenuWaitSeconds = 10;
constexpr UINT kGetMenu = 0x01E1;  // MN_GETHMENU: a popup menu window's menu

HWND openMenuWindow(DWORD processId) {
  auto windows = visibleWindows(L"#32768", processId);
  return windows.empty() ? nullptr : windows.front();
}

bool menuGone(HWND menuWindow) { return !IsWindow(menuWindow) || !IsWindowVisible(menuWindow); }

// Escape, as a person would; when that doesn't close it, the menu loop is
// ended from inside the app.
bool closeMenu(MenuReader& reader, HWND menuWindow) {
  if (menuGone(menuWindow)) return true;
  pressKey(VK_ESCAPE);
  if (waitUntil(3, [&] { return menuGone(menuWindow); })) return true;
  reader.endMenu(menuWindow);
  return waitUntil(3, [&] { return menuGone(menuWindow); });
}

int highlightedIndex(const std::vector<MenuItem>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].highlighted()) return static_cast<int>(i);
  }
  return -1;
}

Json itemsJson(const std::vector<MenuItem>& items) {
  Json out = Json::array();
  for (const MenuItem& item : items) {
    out.push_back({{"label", platform::narrow(item.label)},
                   {"shown", platform::narrow(item.shown())},
                   {"enabled", item.enabled()},
                   {"separator", item.separator()},
                   {"id", item.id}});
  }
  return out;
}

// Moves the highlight to `target` with the arrow keys, watching it move after
// each press, and presses Enter there.
bool chooseWithKeyboard(MenuReader& reader, HWND menuWindow, HMENU menu, int target, std::vector<MenuItem> items,
                        std::string& error) {
  error.clear();
  int current = highlightedIndex(items);
  // Each press moves the highlight one item (separators are passed over);
  // twice round the menu is more than any path needs.
  for (size_t presses = 0; current != target; ++presses) {
    if (presses > 2 * items.size() + 2) {
      error = "the highlight did not reach the item";
      return false;
    }
    pressKey(current < target ? VK_DOWN : VK_UP);
    int before = current;
    waitUntil(1, [&] {
      if (!reader.read(menuWindow, menu, items, error)) return true;
      current = highlightedIndex(items);
      return current != before;
    });
    if (!error.empty()) return false;
  }
  pressKey(VK_RETURN);
  if (!waitUntil(5, [&] { return menuGone(menuWindow); })) {
    error = "the menu stayed open after Enter";
    return false;
  }
  return true;
}

}  // namespace

int trayMenuCommand(const std::vector<std::wstring>& args) {
  Arguments a;
  std::string error;
  if (!parseArguments(args, {L"--choose"}, {}, a, error)) return fail(error);
  if (!a.positional.empty()) return fail("tray-menu takes no file or name");
  const std::wstring* choose = a.option(L"--choose");

  HWND app = findAppWindow();
  if (!app) return fail("no window of class TarvenholdWindow");
  DWORD processId = 0;
  DWORD threadId = GetWindowThreadProcessId(app, &processId);
  // Hooked before the menu opens: a failure here leaves nothing open.
  std::unique_ptr<MenuReader> reader = MenuReader::attach(threadId, error);
  if (!reader) return fail("can't reach into the app to read its menu: " + error);

  // A menu still open from before would take the click's message into its
  // own loop.
  if (HWND stale = openMenuWindow(processId); stale && !closeMenu(*reader, stale)) {
    return fail("a menu of the app was open already and did not close");
  }
  if (!PostMessageW(app, kTrayMessage, kTrayPoint, MAKELPARAM(WM_CONTEXTMENU, kTrayIconId))) {
    return fail("PostMessageW failed (error " + std::to_string(GetLastError()) + ")");
  }
  HWND menuWindow = nullptr;
  waitUntil(kMenuWaitSeconds, [&] { return (menuWindow = openMenuWindow(processId)) != nullptr; });
  if (!menuWindow) return fail("no popup menu appeared within 10 s");

  DWORD_PTR menuHandle = 0;
  SendMessageTimeoutW(menuWindow, kGetMenu, 0, 0, SMTO_NORMAL, 5000, &menuHandle);
  HMENU menu = reinterpret_cast<HMENU>(menuHandle);
  std::vector<MenuItem> items;
  if (!menu || !reader->read(menuWindow, menu, items, error)) {
    if (!menu) error = "the menu window gave no menu";
    std::string closing = closeMenu(*reader, menuWindow) ? "" : " (and the menu did not close)";
    return fail("can't read the menu: " + error + closing);
  }

  Json out{{"items", itemsJson(items)}, {"chosen", ""}};
  if (!choose) {
    if (!closeMenu(*reader, menuWindow)) return fail(out, "the menu did not close");
    printLine(out);
    return 0;
  }
  int target = -1;
  for (size_t i = 0; i < items.size() && target < 0; ++i) {
    if (!items[i].separator() && items[i].shown() == *choose) target = static_cast<int>(i);
  }
  std::string problem;
  if (target < 0) {
    problem = "the menu has no item \"" + platform::narrow(*choose) + "\"";
  } else if (!items[target].enabled()) {
    problem = "the menu item \"" + platform::narrow(*choose) + "\" is disabled";
  } else if (!chooseWithKeyboard(*reader, menuWindow, menu, target, items, error)) {
    problem = "can't choose \"" + platform::narrow(*choose) + "\": " + error;
  }
  if (!problem.empty()) {
    if (!closeMenu(*reader, menuWindow)) problem += " (and the menu did not close)";
    return fail(out, problem);
  }
  out["chosen"] = platform::narrow(*choose);
  printLine(out);
  return 0;
}

}  // namespace tv::probe
