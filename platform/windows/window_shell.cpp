// The window shell on Windows: our own Win32 window with WebView2 in it (the
// page served from memory on an https host under ".invalid"), a notification
// area icon (Shell_NotifyIconW, version 4), and a named mutex with a
// message-only window for the single-instance hand-over. The only file that
// includes webview and WebView2: it is slow to compile.
#include "platform/window_shell.h"

#include <objbase.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "platform/windows/text.h"
#include "webview/webview.h"

namespace tv::platform {
namespace {

constexpr wchar_t kWindowClass[] = L"TarvenholdWindow";
constexpr wchar_t kHandOverClass[] = L"TarvenholdHandOver";
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kRunMessage = WM_APP + 2;
constexpr const char* kHost = "app.tarvenhold.invalid";
constexpr const char* kOrigin = "https://app.tarvenhold.invalid/";

class Win32Shell;

// Serves the page's files to WebView2 from memory.
class ResourceHandler final : public ICoreWebView2WebResourceRequestedEventHandler {
 public:
  ResourceHandler(Win32Shell* shell, ICoreWebView2Environment* env) : shell_(shell), env_(env) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (riid == IID_IUnknown || riid == IID_ICoreWebView2WebResourceRequestedEventHandler) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) override;

 private:
  std::atomic<ULONG> refs_{1};
  Win32Shell* shell_;
  ICoreWebView2Environment* env_;
};

class Win32Shell final : public WindowShell {
 public:
  explicit Win32Shell(ShellOptions opts) : opts_(std::move(opts)) {}

  Result<int> run() override {
    uiThread_ = std::this_thread::get_id();
    HINSTANCE instance = GetModuleHandleW(nullptr);
    std::wstring id = widen(opts_.appId);
    mutex_ = CreateMutexW(nullptr, TRUE, (L"Local\\" + id).c_str());
    if (mutex_ && GetLastError() == ERROR_ALREADY_EXISTS) {
      // Another start runs: it shows its window.
      if (HWND other = FindWindowExW(HWND_MESSAGE, nullptr, kHandOverClass, id.c_str())) {
        PostMessageW(other, RegisterWindowMessageW(id.c_str()), 0, 0);
      }
      return 0;
    }
    handOverMessage_ = RegisterWindowMessageW(id.c_str());
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");

    WNDCLASSEXW hc{sizeof(hc)};
    hc.lpfnWndProc = &Win32Shell::handOverProc;
    hc.hInstance = instance;
    hc.lpszClassName = kHandOverClass;
    RegisterClassExW(&hc);
    handOver_ = CreateWindowExW(0, kHandOverClass, id.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);

    WNDCLASSEXW wc{sizeof(wc)};
    wc.lpfnWndProc = &Win32Shell::windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = CreateSolidBrush(RGB((opts_.background >> 24) & 0xFF, (opts_.background >> 16) & 0xFF,
                                            (opts_.background >> 8) & 0xFF));
    wc.hIcon = icon(32);
    wc.hIconSm = icon(16);
    RegisterClassExW(&wc);
    window_ = CreateWindowExW(0, kWindowClass, widen(opts_.name).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                              CW_USEDEFAULT, opts_.width, opts_.height, nullptr, nullptr, instance, this);
    if (!window_) return fail("making the window: error " + std::to_string(GetLastError()));

    // WebView2 keeps its data under the user's local application data.
    wchar_t local[MAX_PATH];
    if (GetEnvironmentVariableW(L"LOCALAPPDATA", local, MAX_PATH) > 0) {
      SetEnvironmentVariableW(L"WEBVIEW2_USER_DATA_FOLDER", (std::wstring(local) + L"\\Tarvenhold\\WebView2").c_str());
    }
    try {
      // webview takes a pointer to the window handle.
      view_ = std::make_unique<webview::webview>(opts_.inspector, &window_);
    } catch (const webview::exception& e) {
      if (e.error().code() == WEBVIEW_ERROR_MISSING_DEPENDENCY) {
        MessageBoxW(nullptr,
                    L"Tarvenhold needs the Microsoft Edge WebView2 Runtime, which is missing on this computer.\n\n"
                    L"Get it from https://go.microsoft.com/fwlink/p/?LinkId=2124703 (Microsoft's \"Evergreen\" "
                    L"WebView2 Runtime), install it and start Tarvenhold again.",
                    L"Tarvenhold", MB_OK | MB_ICONERROR);
        return fail("the Microsoft Edge WebView2 Runtime is missing");
      }
      return fail(std::string("making the web view: ") + e.what());
    }
    serveAssets();
    view_->bind(std::string(kShellCallName), [this](std::string id, std::string req, void*) { call(id, req); },
                nullptr);
    view_->navigate(kOrigin);
    resize();
    addTrayIcon();
    if (!opts_.startHidden) showWindow();
    fillPending();

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    removeTrayIcon();
    return 0;
  }

  void showWindow() override {
    onUi([this] {
      ShowWindow(window_, IsIconic(window_) ? SW_RESTORE : SW_SHOW);
      SetForegroundWindow(window_);
    });
  }
  void hideWindow() override {
    if (std::this_thread::get_id() == uiThread_) {
      ShowWindow(window_, SW_HIDE);
      return;
    }
    SendMessageW(window_, kRunMessage, 0,
                 reinterpret_cast<LPARAM>(new std::function<void()>([this] { ShowWindow(window_, SW_HIDE); })));
  }
  void quit() override {
    onUi([] { PostQuitMessage(0); });
  }
  void emit(const std::string& name, const std::string& json) override {
    std::string js = shell_detail::eventScript(name, json);
    onUi([this, js = std::move(js)] {
      if (view_) view_->eval(js);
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
      MessageBoxW(nullptr, widen(message).c_str(), widen(title).c_str(), MB_OK | MB_ICONERROR);
    }).detach();
  }

  std::optional<ShellAsset> asset(const std::string& uri) {
    std::string prefix = std::string("https://") + kHost;
    if (!uri.starts_with(prefix + "/") || !opts_.assets) return std::nullopt;
    std::string path = uri.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    return opts_.assets(path);
  }

 private:
  void onUi(std::function<void()> fn) {
    if (std::this_thread::get_id() == uiThread_ && window_) {
      fn();
      return;
    }
    std::lock_guard lock(pendingMu_);
    if (!window_) {
      pending_.push_back(std::move(fn));
      return;
    }
    PostMessageW(window_, kRunMessage, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(fn))));
  }
  void fillPending() {
    std::vector<std::function<void()>> fns;
    {
      std::lock_guard lock(pendingMu_);
      fns.swap(pending_);
    }
    for (auto& fn : fns) fn();
  }

  HICON icon(int size) {
    if (opts_.iconIco.size() < 6 + 16) return nullptr;
    auto* bytes = reinterpret_cast<const BYTE*>(opts_.iconIco.data());
    // The icon file's first image: its offset and size from the directory entry.
    DWORD length = *reinterpret_cast<const DWORD*>(bytes + 6 + 8);
    DWORD offset = *reinterpret_cast<const DWORD*>(bytes + 6 + 12);
    if (offset + length > opts_.iconIco.size()) return nullptr;
    return CreateIconFromResourceEx(const_cast<BYTE*>(bytes + offset), length, TRUE, 0x00030000, size, size,
                                    LR_DEFAULTCOLOR);
  }

  void updateTrayIcon(DWORD what) {
    NOTIFYICONDATAW nid{sizeof(nid)};
    nid.hWnd = window_;
    nid.uID = 1;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = trayIcon_;
    lstrcpynW(nid.szTip, tooltip_.c_str(), ARRAYSIZE(nid.szTip));
    Shell_NotifyIconW(what, &nid);
    if (what == NIM_ADD) {
      nid.uVersion = NOTIFYICON_VERSION_4;
      Shell_NotifyIconW(NIM_SETVERSION, &nid);
    }
  }
  void addTrayIcon() {
    if (!trayIcon_) trayIcon_ = icon(GetSystemMetrics(SM_CXSMICON));
    if (tooltip_.empty()) tooltip_ = widen(opts_.name);
    updateTrayIcon(NIM_ADD);
    trayAdded_ = true;
  }
  void removeTrayIcon() {
    if (!trayAdded_) return;
    NOTIFYICONDATAW nid{sizeof(nid)};
    nid.hWnd = window_;
    nid.uID = 1;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    trayAdded_ = false;
  }

  void showMenu(int x, int y) {
    HMENU menu = CreatePopupMenu();
    for (size_t i = 0; i < menuItems_.size(); ++i) {
      const auto& item = menuItems_[i];
      if (item.separator) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      } else {
        AppendMenuW(menu, MF_STRING | (item.enabled ? 0 : MF_GRAYED), i + 1, widen(item.label).c_str());
      }
    }
    SetForegroundWindow(window_);
    UINT chosen = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, window_, nullptr);
    DestroyMenu(menu);
    if (chosen > 0 && chosen <= menuItems_.size() && menuItems_[chosen - 1].action) {
      auto action = menuItems_[chosen - 1].action;
      action();
    }
  }

  void resize() {
    if (!view_) return;
    auto widget = view_->widget();
    if (!widget.ok()) return;
    RECT r;
    GetClientRect(window_, &r);
    MoveWindow(static_cast<HWND>(widget.value()), 0, 0, r.right - r.left, r.bottom - r.top, TRUE);
  }

  void serveAssets() {
    auto controller = static_cast<ICoreWebView2Controller*>(view_->browser_controller().value());
    ICoreWebView2* core = nullptr;
    if (FAILED(controller->get_CoreWebView2(&core)) || !core) return;
    ICoreWebView2_2* core2 = nullptr;
    ICoreWebView2Environment* env = nullptr;
    if (SUCCEEDED(core->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(&core2))) && core2) {
      core2->get_Environment(&env);
      core2->Release();
    }
    if (env) {
      std::wstring filter = widen(std::string(kOrigin) + "*");
      core->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
      EventRegistrationToken token;
      auto* handler = new ResourceHandler(this, env);
      core->add_WebResourceRequested(handler, &token);
      handler->Release();
    }
    core->Release();
  }

  void call(const std::string& id, const std::string& req) {
    // A rejection reaches the page as a value: the error's text as JSON.
    auto reply = [this, id](bool ok, const std::string& value) {
      view_->resolve(id, ok ? 0 : 1, shell_detail::replyValue(ok, value));
    };
    auto call = shell_detail::readPageCall(req);
    if (!call) return reply(false, call.error().text());
    if (!opts_.onCall) return reply(false, "no method " + call->method);
    opts_.onCall(call->method, call->argsJson, reply);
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
      // Explorer restarted: the icon must be added again.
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
        info->ptMinTrackSize.x = self->opts_.minWidth;
        info->ptMinTrackSize.y = self->opts_.minHeight;
        return 0;
      }
      case WM_SIZE:
        self->resize();
        return 0;
      case kRunMessage: {
        std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(lp));
        (*fn)();
        return 0;
      }
      case kTrayMessage:
        switch (LOWORD(lp)) {
          case NIN_SELECT:
          case NIN_KEYSELECT:
          case WM_LBUTTONUP:
            if (self->opts_.onShowRequest) self->opts_.onShowRequest();
            return 0;
          case WM_CONTEXTMENU:
            self->showMenu(GET_X_LPARAM_(wp), GET_Y_LPARAM_(wp));
            return 0;
        }
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }
  static int GET_X_LPARAM_(WPARAM v) { return static_cast<short>(LOWORD(v)); }
  static int GET_Y_LPARAM_(WPARAM v) { return static_cast<short>(HIWORD(v)); }

  ShellOptions opts_;
  std::thread::id uiThread_;
  HANDLE mutex_ = nullptr;
  HWND handOver_ = nullptr;
  HWND window_ = nullptr;
  UINT handOverMessage_ = 0;
  UINT taskbarCreated_ = 0;
  std::unique_ptr<webview::webview> view_;
  HICON trayIcon_ = nullptr;
  bool trayAdded_ = false;
  std::wstring tooltip_;
  std::vector<ShellMenuItem> menuItems_;
  std::mutex pendingMu_;
  std::vector<std::function<void()>> pending_;
};

HRESULT ResourceHandler::Invoke(ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
  ICoreWebView2WebResourceRequest* request = nullptr;
  if (FAILED(args->get_Request(&request)) || !request) return S_OK;
  LPWSTR uri = nullptr;
  request->get_Uri(&uri);
  std::string address = uri ? narrow(uri) : std::string();
  CoTaskMemFree(uri);
  request->Release();

  auto found = shell_->asset(address);
  ICoreWebView2WebResourceResponse* response = nullptr;
  if (found) {
    // The bytes live as long as the program.
    IStream* stream = SHCreateMemStream(reinterpret_cast<const BYTE*>(found->bytes.data()),
                                        static_cast<UINT>(found->bytes.size()));
    std::wstring headers = widen("Content-Type: " + found->contentType);
    env_->CreateWebResourceResponse(stream, 200, L"OK", headers.c_str(), &response);
    if (stream) stream->Release();
  } else {
    env_->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", &response);
  }
  if (response) {
    args->put_Response(response);
    response->Release();
  }
  return S_OK;
}

}  // namespace

std::unique_ptr<WindowShell> newWindowShell(ShellOptions opts) { return std::make_unique<Win32Shell>(std::move(opts)); }

}  // namespace tv::platform
