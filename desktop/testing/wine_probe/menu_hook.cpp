// The hook library the probe loads into the app (see hook_protocol.h). It
// runs inside the app's menu loop, so it keeps to user32 and the process
// heap: no C++ runtime, no exceptions, nothing that could disturb the app.
#include <windows.h>

#include "desktop/testing/wine_probe/hook_protocol.h"

namespace tv::probe {
namespace {

UINT textLength(HMENU menu, int index) {
  MENUITEMINFOW info{sizeof(info)};
  info.fMask = MIIM_STRING;
  return GetMenuItemInfoW(menu, index, TRUE, &info) ? info.cch : 0;
}

// Reads every item of `menu` and sends them to `reply` in one WM_COPYDATA.
void sendMenu(HMENU menu, HWND reply) {
  int count = IsMenu(menu) ? GetMenuItemCount(menu) : -1;
  SIZE_T size = sizeof(MenuDataHeader);
  for (int i = 0; i < count; ++i) size += sizeof(MenuItemData) + paddedTextBytes(textLength(menu, i));
  auto* bytes = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size));
  if (!bytes) return;
  reinterpret_cast<MenuDataHeader*>(bytes)->count = count;
  SIZE_T at = sizeof(MenuDataHeader);
  for (int i = 0; i < count; ++i) {
    auto* item = reinterpret_cast<MenuItemData*>(bytes + at);
    at += sizeof(MenuItemData);
    // The room the first pass made for the text bounds it.
    UINT room = paddedTextBytes(textLength(menu, i)) / 2;
    MENUITEMINFOW info{sizeof(info)};
    info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
    info.dwTypeData = reinterpret_cast<wchar_t*>(bytes + at);
    info.cch = room;
    if (GetMenuItemInfoW(menu, i, TRUE, &info)) {
      item->id = info.wID;
      item->type = info.fType;
      item->state = info.fState;
      item->textLength = info.cch < room ? info.cch : room - 1;
    }
    at += paddedTextBytes(item->textLength);
  }
  COPYDATASTRUCT data{kMenuDataTag, static_cast<DWORD>(at), bytes};
  DWORD_PTR ignored;
  SendMessageTimeoutW(reply, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, 5000, &ignored);
  HeapFree(GetProcessHeap(), 0, bytes);
}

}  // namespace
}  // namespace tv::probe

extern "C" __declspec(dllexport) LRESULT CALLBACK tvProbeHook(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lParam);
    if (call->message == RegisterWindowMessageW(tv::probe::kReadMenuMessage)) {
      tv::probe::sendMenu(reinterpret_cast<HMENU>(call->wParam), reinterpret_cast<HWND>(call->lParam));
    } else if (call->message == RegisterWindowMessageW(tv::probe::kEndMenuMessage)) {
      EndMenu();
    }
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
