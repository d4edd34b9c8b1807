// The window shell on Windows: our own Win32 window with WebView2 in it (see
// web_view.h), a notification area icon (Shell_NotifyIconW, version 4), and a
// named mutex with a message-only window for the single-instance hand-over
// (which also takes the installer's request to quit).
//
// The UI thread is a single-threaded COM apartment from the first line of
// run(): WebView2 refuses to start anywhere else. Work from other threads
// reaches it as posted messages; work asked for before the window exists is
// queued and run, in order, before any posted message.
#include "platform/window_shell.h"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/browser.h"
#include "platform/windows/start_failure.h"
#include "platform/windows/text.h"
#include "platform/windows/web_view.h"

namespace tv::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"TarvenholdWindow";
constexpr wchar_t kHandOverClass[] = L"TarvenholdHandOver";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kRunMessage = WM_APP + 2;
constexpr UINT_PTR kTrayRetryTimer = 1;
constexpr UINT kTrayRetryMs = 2000;
constexpr UINT kTrayId = 1;
constexpr const char* kOrigin = "https://app.tarvenhold.invalid/";
constexpr int kIconResource = 1;
constexpr const char* kRuntimePage = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// The DPI of a window, or of the system before there is one (96 where the
// system can't say).
UINT dpiOf(HWND hwnd) {
  using ForWindow = UINT(WINAPI*)(HWND);
  using ForSystem = UINT(WINAPI*)();
  static HMODULE user32 = GetModuleHandleW(L"user32.dll");
  static auto forWindow = reinterpret_cast<ForWindow>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
  static auto forSystem = reinterpret_cast<ForSystem>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
  UINT dpi = 0;
  if (hwnd && forWindow) dpi = forWindow(hwnd);
  if (!dpi && forSystem) dpi = forSystem();
  return dpi ? dpi : 96;
}

// A menu item's text: "&" marks a mnemonic in menus, so a literal one is "&&".
std::wstring menuLabel(const std::string& label) {
  std::wstring out;
  for (wchar_t c : widen(label)) {
    out += c;
    if (c == L'&') out += L'&';
  }
  return out;
}

class Win32Shell final : public WindowShell {
 public:
  explicit Win32Shell(ShellOptions opts) : opts_(std::move(opts)) {}

  Result<int> run() override {
    // Before anything else: WebView2 and the shell's own objects need a
    // single-threaded apartment on the UI thread.
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (FAILED(com)) {
      std::string what = "setting up the window's thread: " + systemMessage(static_cast<DWORD>(com));
      win::reportStartFailure(what, "Start Tarvenhold again. If this happens again, restart the computer.");
      return fail(what);
    }
    auto ran = runApartment();
    CoUninitialize();
    return ran;
  }

  void showWindow() override {
    onUi([this] {
      ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window_);
    });
  }
  void hideWindow() override {
    if (std::this_thread::get_id() == uiThread_) {
      if (window_) ShowWindow(window_, SW_HIDE);
      return;
    }
    HWND window = nullptr;
    {
      std::lock_guard lock(pendingMu_);
      if (ended_) return;
      if (published_) window = window_;
    }
    if (!window) return onUi([this] { ShowWindow(window_, SW_HIDE); });
    // Sent, not posted: it returns once the UI thread has hidden the window.
    std::function<void()> hide = [window] { ShowWindow(window, SW_HIDE); };
    SendMessageW(window, kRunMessage, 1, reinterpret_cast<LPARAM>(&hide));
  }
  void quit() override {
    onUi([] { PostQuitMessage(0); });
  }
  void emit(const std::string& name, const std::string& json) override {
    onUi([this, name, json] {
      // The latest of each event is kept: a page that loads (again) gets it
      // as soon as it is there to take it; messages sent before are lost.
      latest_[name] = json;
      if (pageReady_ && view_) view_->postJson(shell_detail::eventMessage(name, json));
    });
  }
  void setTrayTooltip(const std::string& text) override {
    onUi([this, text] {
      tooltip_ = widen(text);
      if (trayAdded_) updateTrayIcon(NIM_MODIFY);
    });
  }
  void setTrayMenu(std::vector<ShellMenuItem> items) override {
    onUi([this, items = std::move(items)]() mutable { menuItems_ = std::move(items); });
  }
  void errorBox(const std::string& title, const std::string& message) override {
    std::thread([title, message] {
      MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
    }).detach();
  }

 private:
  Result<int> runApartment() {
    uiThread_ = std::this_thread::get_id();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::wstring id = widen(opts_.appId);
    instanceMutex_ = CreateMutexW(nullptr, TRUE, (L"Local\\" + id).c_str());
    if (instanceMutex_ && GetLastError() == ERROR_ALREADY_EXISTS) {
      handOver(id);
      return 0;
    }
    handOverMessage_ = RegisterWindowMessageW(id.c_str());
    // "<appId>.quit": the installer and the uninstaller end a running copy
    // this way (the same as Quit in the tray menu) before they force it.
    quitMessage_ = RegisterWindowMessageW((id + L".quit").c_str());
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

    WNDCLASSEXW hc{sizeof(hc)};
    hc.lpfnWndProc = &Win32Shell::handOverProc;
    hc.hInstance = instance;
    hc.lpszClassName = kHandOverClass;
    RegisterClassExW(&hc);
    // Lives as long as the process: later starts find it by class and name.
    CreateWindowExW(0, kHandOverClass, id.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);

    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = &Win32Shell::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB((opts_.background >> 24) & 0xFF, (opts_.background >> 16) & 0xFF,
                                            (opts_.background >> 8) & 0xFF));
    wc.hIcon = icon(GetSystemMetrics(SM_CXICON));
    wc.hIconSm = icon(GetSystemMetrics(SM_CXSMICON));
    RegisterClassExW(&wc);
    // Sizes are given at 96 DPI; the program is per-monitor DPI aware.
    const UINT dpi = dpiOf(nullptr);
    HWND window = CreateWindowExW(0, kWindowClass, widen(opts_.name).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, MulDiv(opts_.width, dpi, 96), MulDiv(opts_.height, dpi, 96), nullptr,
                                  nullptr, instance, this);
    if (!window) {
      std::string what = "making the window: " + systemMessage(GetLastError());
      win::reportStartFailure(what, "Start Tarvenhold again. If this happens again, restart the computer.");
      return fail(what);
    }
    publishWindow(window);

    if (!win::WebView::runtimeInstalled()) {
      (void)win::writeStartLog("start: the Microsoft Edge WebView2 Runtime is missing");
      MessageBoxW(nullptr,
                  widen(std::string("Tarvenhold needs the Microsoft Edge WebView2 Runtime, which is missing on this "
                                    "computer.\n\nGet it from ") +
                        kRuntimePage +
                        " (Microsoft's \"Evergreen\" WebView2 Runtime), install it and start Tarvenhold again.")
                      .c_str(),
                  L"Tarvenhold", MB_OK | MB_ICONERROR);
      return end(fail("the Microsoft Edge WebView2 Runtime is missing"));
    }

    addTrayIcon();
    if (!opts_.startHidden) showWindow();
    startWebView();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (failure_) {
      removeTrayIcon();
      ShowWindow(window_, SW_HIDE);
      win::reportStartFailure(failure_->text(),
                              std::string("The window's web view (Microsoft Edge WebView2 Runtime) could not start. "
                                          "Start Tarvenhold again; if it still fails, restart the computer, and if "
                                          "that doesn't help, install the WebView2 Runtime again from ") +
                                  kRuntimePage + ".");
      return end(fail(*failure_));
    }
    return end(0);
  }

  // Another start runs: it shows its window. It may come to the front only
  // if this process, which the user just started, lets it.
  void handOver(const std::wstring& id) {
    for (int i = 0; i < 50; ++i) {
      if (HWND other = FindWindowExW(HWND_MESSAGE, nullptr, kHandOverClass, id.c_str())) {
        DWORD pid = 0;
        GetWindowThreadProcessId(other, &pid);
        if (pid) AllowSetForegroundWindow(pid);
        PostMessageW(other, RegisterWindowMessageW(id.c_str()), 0, 0);
        return;
      }
      // The other start is still making its windows.
      Sleep(100);
    }
  }

  Result<int> end(Result<int> r) {
    removeTrayIcon();
    {
      std::lock_guard lock(pendingMu_);
      ended_ = true;
    }
    return r;
  }

  void startWebView() {
    win::WebViewOptions wo;
    if (auto folder = win::localAppFolder()) wo.userDataFolder = (*folder / L"WebView2").wstring();
    wo.origin = kOrigin;
    wo.developer = opts_.inspector;
    wo.assets = opts_.assets;
    wo.onMessage = [this](const std::string& message) { pageMessage(message); };
    wo.onPageLoaded = [this] {
      if (!pageReady_) pageReadyNow();
    };
    wo.onPageGone = [this] { pageReady_ = false; };
    wo.openExternal = [](const std::string& url) { std::thread([url] { (void)openInBrowser(url); }).detach(); };
    view_ = std::make_unique<win::WebView>(window_, std::move(wo));
    view_->start([this](Result<void> r) {
      if (r) return;
      failure_ = r.error();
      PostQuitMessage(1);
    });
  }

  // A call from the page; its answer may come from any thread.
  void pageMessage(const std::string& message) {
    auto m = shell_detail::readWebMessage(message);
    if (!m) return;
    // The page that calls has its link to the app: the latest events can go.
    if (!pageReady_) pageReadyNow();
    auto reply = [this, id = m->id](bool ok, const std::string& value) {
      std::string answer = shell_detail::replyMessage(id, ok, value);
      onUi([this, answer] {
        if (view_) view_->postJson(answer);
      });
    };
    if (!opts_.onCall) return reply(false, "no method " + m->call.method);
    opts_.onCall(m->call.method, m->call.argsJson, reply);
  }

  void pageReadyNow() {
    pageReady_ = true;
    for (const auto& [name, json] : latest_) view_->postJson(shell_detail::eventMessage(name, json));
  }

  // Runs fn on the UI thread: at once when called there, else soon.
  void onUi(std::function<void()> fn) {
    std::unique_lock lock(pendingMu_);
    if (ended_) return;
    if (!published_) {
      pending_.push_back(std::move(fn));
      return;
    }
    if (std::this_thread::get_id() == uiThread_) {
      lock.unlock();
      fn();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(fn));
    if (!PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(boxed))) delete boxed;
  }

  // From now on work is posted to the window. What was queued before runs
  // now, before the loop can run anything posted later, so the newest menu
  // and tooltip are the ones that stay.
  void publishWindow(HWND window) {
    std::vector<std::function<void()>> queued;
    {
      std::lock_guard lock(pendingMu_);
      window_ = window;
      published_ = true;
      queued.swap(pending_);
    }
    for (auto& fn : queued) fn();
  }

  HICON icon(int size) {
    // The program's own icon resource holds every size.
    if (auto h = static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource), IMAGE_ICON, size, size, 0))) {
      return h;
    }
    if (opts_.iconIco.size() < 6 + 16) return nullptr;
    auto* bytes = reinterpret_cast<const BYTE*>(opts_.iconIco.data());
    // The icon file's first image: its offset and size from the directory entry.
    DWORD length = *reinterpret_cast<const DWORD*>(bytes + 6 + 8);
    DWORD offset = *reinterpret_cast<const DWORD*>(bytes + 6 + 12);
    if (offset + length > opts_.iconIco.size()) return nullptr;
    return CreateIconFromResourceEx(const_cast<BYTE*>(bytes + offset), length, TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
  }

  bool updateTrayIcon(DWORD what) {
    NOTIFYICONDATAW nid{sizeof(nid)};
    nid.hWnd = window_;
    nid.uID = kTrayId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = trayIcon_;
    lstrcpynW(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip));
    if (!Shell_NotifyIconW(what, &nid)) return false;
    if (what == NIM_ADD) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
    return true;
  }
  // The icon is added when the notification area takes it: at sign-in
  // Explorer may not be ready, so a refusal is tried again every 2 s.
  void addTrayIcon() {
    if (!trayIcon_) trayIcon_ = icon(GetSystemMetrics(SM_CXSMICON));
    if (tooltip_.empty()) tooltip_ = widen(opts_.name);
    trayAdded_ = updateTrayIcon(NIM_ADD);
    if (trayAdded_) {
      KillTimer(window_, kTrayRetryTimer);
    } else {
      SetTimer(window_, kTrayRetryTimer, kTrayRetryMs, nullptr);
    }
  }
  void removeTrayIcon() {
    if (!trayAdded_) return;
    NOTIFYICONDATAW nid{sizeof(nid)};
    nid.hWnd = window_;
    nid.uID = kTrayId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayAdded_ = false;
  }

  // Appends the entries to the menu, submenus included; each item with an
  // action gets the next number of `actions` as its command.
  static void fillMenu(HMENU menu, const std::vector<ShellMenuItem>& items,
                       std::vector<std::function<void()>>& actions) {
    for (const auto& item : items) {
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else if (!item.submenu.empty()) {
        HMENU sub = CreatePopupMenu();
        fillMenu(sub, item.submenu, actions);
        AppendMenuW(menu, MF_POPUP | MF_STRING | (item.enabled ? 0 : MF_GRAYED), reinterpret_cast<UINT_PTR>(sub),
                    menuLabel(item.label).c_str());
      } else {
        actions.push_back(item.action);
        AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), actions.size(), menuLabel(item.label).c_str());
      }
    }
  }

  void showMenu(int x, int y) {
    HMENU menu = CreatePopupMenu();
    std::vector<std::function<void()>> actions;
    fillMenu(menu, menuItems_, actions);
    // The menu closes when the user clicks elsewhere only if our window is
    // in front while it shows.
    SetForegroundWindow(window_);
    UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, window_, nullptr);
    DestroyMenu(menu);  // and its submenus
    PostMessageW(window_, WM_NULL, 0, 0);
    if (chosen > 0 && chosen <= actions.size() && actions[chosen - 1]) actions[chosen - 1]();
  }

  void onTray(UINT event, WPARAM anchor) {
    switch (event) {
      // Version 4 sends both WM_LBUTTONUP and NIN_SELECT for one click: only
      // NIN_SELECT (and its keyboard form) counts.
      case NIN_SELECT:
      case NIN_KEYSELECT:
        if (opts_.onShowRequest) opts_.onShowRequest();
        break;
      case WM_CONTEXTMENU:
        showMenu(static_cast<short>(LOWORD(anchor)), static_cast<short>(HIWORD(anchor)));
        break;
    }
  }

  static LRESULT CALLBACK handOverProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self && msg == self->handOverMessage_ && self->opts_.onShowRequest) {
      self->opts_.onShowRequest();
      return 0;
    }
    if (self && msg == self->quitMessage_ && self->quitMessage_ != 0) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32Shell*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
    if (msg == self->taskbarCreated_ && self->taskbarCreated_ != 0) {
      // Explorer (re)started: the icon must be added again.
      self->trayAdded_ = false;
      self->addTrayIcon();
      return 0;
    }
    switch (msg) {
      case WM_CLOSE:
        ShowWindow(hwnd, SW_HIDE);
        return 0;
      case WM_GETMINMAXINFO: {
        auto* info = reinterpret_cast<MINMAXINFO*>(lp);
        UINT dpi = dpiOf(hwnd);
        info->ptMinTrackSize.x = MulDiv(self->opts_.minWidth, dpi, 96);
        info->ptMinTrackSize.y = MulDiv(self->opts_.minHeight, dpi, 96);
        return 0;
      }
      case WM_DPICHANGED: {
        // The window moved to a screen of another scale: take the size
        // Windows suggests for it.
        auto* r = reinterpret_cast<RECT*>(lp);
        SetWindowPos(hwnd, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_SIZE:
        if (self->view_) self->view_->fit();
        return 0;
      case WM_TIMER:
        if (wp == kTrayRetryTimer) {
          if (!self->trayAdded_) self->addTrayIcon();
          return 0;
        }
        break;
      case kRunMessage: {
        auto* fn = reinterpret_cast<std::function<void()>*>(lp);
        (*fn)();
        // Posted work is ours to delete; sent work (wp 1) lives on the sender's stack.
        if (wp == 0) delete fn;
        return 0;
      }
      case kTrayMessage:
        self->onTray(LOWORD(lp), wp);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  ShellOptions opts_;
  std::thread::id uiThread_;
  HANDLE instanceMutex_ = nullptr;
  UINT handOverMessage_ = 0;
  UINT quitMessage_ = 0;
  UINT taskbarCreated_ = 0;
  std::unique_ptr<win::WebView> view_;
  std::optional<Error> failure_;
  bool pageReady_ = false;
  std::map<std::string, std::string> latest_;  // the latest event of each name
  HICON trayIcon_ = nullptr;
  bool trayAdded_ = false;
  std::wstring tooltip_;
  std::vector<ShellMenuItem> menuItems_;

  // Guards the hand-off of work from other threads.
  std::mutex pendingMu_;
  HWND window_ = nullptr;   // written once, under the lock, before published_
  bool published_ = false;  // work is posted to window_
  bool ended_ = false;      // run() has returned: work is dropped
  std::vector<std::function<void()>> pending_;
};

}  // namespace

std::unique_ptr<WindowShell> newWindowShell(ShellOptions opts) { return std::make_unique<Win32Shell>(std::move(opts)); }

}  // namespace tv::platform
