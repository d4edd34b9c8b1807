// Reads a popup menu that another process shows, through the hook library
// (hook_protocol.h) the probe carries and loads into that process.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tv::probe {

struct MenuItem {
  std::wstring label;  // as stored: "&&" and the mnemonic's "&" included
  UINT id = 0;
  UINT type = 0;   // MFT_*
  UINT state = 0;  // MFS_*

  bool separator() const { return type & MFT_SEPARATOR; }
  bool enabled() const { return !(state & (MFS_DISABLED | MF_GRAYED)); }
  bool highlighted() const { return state & MFS_HILITE; }
  // The text as a person sees it: "&&" is "&", a single "&" (the mnemonic's
  // marker) is not drawn.
  std::wstring shown() const;
};

// Hooked into one thread of another process while it lives.
class MenuReader {
 public:
  // Hooks the thread `threadId`; on failure null and `error` says why.
  static std::unique_ptr<MenuReader> attach(DWORD threadId, std::string& error);
  ~MenuReader();
  MenuReader(const MenuReader&) = delete;
  MenuReader& operator=(const MenuReader&) = delete;

  // The items of `menu`, shown by `menuWindow` (a window of the hooked thread).
  bool read(HWND menuWindow, HMENU menu, std::vector<MenuItem>& items, std::string& error);
  // Ends the menu loop `menuWindow` belongs to (EndMenu inside the process).
  void endMenu(HWND menuWindow);

 private:
  MenuReader() = default;
  static LRESULT CALLBACK replyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

  HHOOK hook_ = nullptr;
  HWND reply_ = nullptr;
  bool answered_ = false;
  std::vector<unsigned char> answer_;
};

}  // namespace tv::probe
