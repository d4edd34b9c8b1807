/*
 * Runs functions on a chosen thread through a per-thread message-only window. post moves the
 * function to the heap and passes its pointer in the message's LPARAM; windowProc takes ownership
 * back and calls it when that thread's loop dispatches the message. threadDispatcher registers the
 * window class once and keeps one window per thread id.
 */
#include "dispatcher.h"

#include <map>
#include <memory>
#include <mutex>

namespace tv::desktop::testing::stand_in {
namespace {

constexpr wchar_t kClass[] = L"EmbeddedBrowserStandInDispatch";
constexpr UINT kRun = WM_APP + 0x57;

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    // Taking ownership here frees the task after it runs, and also if it throws.
    std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
    (*fn)();
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Looks up the module that contains windowProc, so the class and its windows belong to this DLL
// rather than to the app's executable; the reference count is left unchanged.
HINSTANCE ownModule() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&windowProc), &self);
  return self;
}

}  // namespace

HWND threadDispatcher() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = &windowProc;
    wc.hInstance = ownModule();
    wc.lpszClassName = kClass;
    RegisterClassExW(&wc);
  });
  static std::mutex mu;
  static std::map<DWORD, HWND> windows;
  std::lock_guard lock(mu);
  HWND& window = windows[GetCurrentThreadId()];
  // A window that was destroyed is made again, so a thread id reused by a new thread still gets a
  // live window.
  if (!window || !IsWindow(window)) {
    window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ownModule(), nullptr);
  }
  return window;
}

bool post(HWND window, std::function<void()> fn) {
  auto* task = new std::function<void()>(std::move(fn));
  if (window && PostMessageW(window, kRun, 0, reinterpret_cast<LPARAM>(task))) return true;
  // The message never went out, so no procedure will free the task.
  delete task;
  return false;
}

}  // namespace tv::desktop::testing::stand_in
