// What the probe and its hook library inside the app agree on. wine keeps a
// menu's items in the memory of the process that made it, so another process
// can't read them (GetMenuItemInfoW fails there); the hook library, loaded
// into the app by a WH_CALLWNDPROC hook on the menu's thread, reads them in
// place and sends them back with WM_COPYDATA.
#pragma once

#include <cstdint>

namespace tv::probe {

// Sent to the popup menu's window: wParam the menu (MN_GETHMENU), lParam the
// window that gets the items as WM_COPYDATA with dwData kMenuDataTag.
inline constexpr wchar_t kReadMenuMessage[] = L"TarvenholdProbe.ReadMenu";
// Sent to the popup menu's window: the hook ends the menu (EndMenu), the way
// out when the keyboard did not close it.
inline constexpr wchar_t kEndMenuMessage[] = L"TarvenholdProbe.EndMenu";
inline constexpr std::uintptr_t kMenuDataTag = 0x54564d4e;
// The hook procedure's exported name.
inline constexpr char kHookProcName[] = "tvProbeHook";

// The WM_COPYDATA bytes: a header, then per item a MenuItemData followed by
// its text (textLength UTF-16 units and a terminator) padded to 4 bytes.
struct MenuDataHeader {
  std::int32_t count;  // -1: wParam was not a menu in the app's process
};
struct MenuItemData {
  std::uint32_t id;
  std::uint32_t type;   // MFT_*
  std::uint32_t state;  // MFS_*
  std::uint32_t textLength;
};

inline constexpr std::uint32_t paddedTextBytes(std::uint32_t textLength) {
  return ((textLength + 1) * 2 + 3) & ~3u;
}

}  // namespace tv::probe
