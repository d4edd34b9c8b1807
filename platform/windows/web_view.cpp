// WebView2 hosted in our own window. The runtime is found and loaded by
// webview's loader (the documented registry value and the runtime's DLL);
// everything else is ours: the user data folder, the settings, the page
// served from memory, the page's link to the app, and the rule that the view
// shows our page and nothing else.
#include "platform/windows/web_view.h"

#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>

#include <cstdio>
#include <utility>

#include "platform/windows/com.h"
#include "platform/windows/text.h"
#include "webview/detail/platform/windows/webview2/loader.hh"

namespace tv::platform::win {
namespace {

// The page's link to the app, run before any script of every document:
// window.__tarvenholdCall(method, ...args) posts {id, method, params} and
// gives a promise that the app's answer {id, status, result} settles (status
// 0 resolves with result, else rejects with it); {event, value} messages go
// to window.__tarvenholdEvent.
std::wstring bridgeScript() {
  std::string js = R"js((() => {
  const webview = window.chrome && window.chrome.webview;
  if (!webview) return;
  const waiting = new Map();
  let last = 0;
  webview.addEventListener('message', (e) => {
    const m = e.data;
    if (!m || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      if (typeof window.__tarvenholdEvent === 'function') window.__tarvenholdEvent(m.event, m.value);
      return;
    }
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.status === 0) w.resolve(m.result); else w.reject(m.result);
  });
  window.)js" + std::string(kShellCallName) +
                   R"js( = (...params) => new Promise((resolve, reject) => {
    const id = String(++last);
    waiting.set(id, {resolve, reject});
    webview.postMessage(JSON.stringify({id, method: ')js" + std::string(kShellCallName) +
                   R"js(', params}));
  });
})();)js";
  return widen(js);
}

std::string hresultText(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  std::string text = systemMessage(static_cast<DWORD>(hr));
  return text.empty() ? std::string("error ") + code : text + " (" + code + ")";
}

bool startsWith(const std::wstring& s, const std::string& prefix) { return narrow(s).starts_with(prefix); }

// Tries before a failure to make the view counts: the runtime's first start
// after an update can fail once.
constexpr int kTries = 3;
constexpr UINT kRetryAfterMs = 500;

}  // namespace

struct WebView::State : std::enable_shared_from_this<State> {
  HWND parent = nullptr;
  WebViewOptions opts;
  webview::detail::mswebview2::loader loader;
  std::function<void(Result<void>)> done;
  int tries = 0;
  bool closed = false;
  ComRef<ICoreWebView2Environment> env;
  ComRef<ICoreWebView2Controller> controller;
  ComRef<ICoreWebView2> core;

  void finish(Result<void> r) {
    if (auto fn = std::exchange(done, nullptr)) fn(std::move(r));
  }
  void fail(const std::string& step, HRESULT hr) { finish(tv::fail(step + ": " + hresultText(hr))); }

  // A failure to make the view: tried again a little later, a few times.
  void retry(const std::string& step, HRESULT hr) {
    if (closed) return;
    if (tries >= kTries) return fail(step, hr);
    std::weak_ptr<State> weak = weak_from_this();
    // A thread timer: its message comes through the same loop.
    static std::function<void()>* pending = nullptr;
    delete pending;
    pending = new std::function<void()>([weak] {
      if (auto self = weak.lock()) self->attempt();
    });
    SetTimer(nullptr, 0, kRetryAfterMs, +[](HWND, UINT, UINT_PTR id, DWORD) {
      KillTimer(nullptr, id);
      if (auto* fn = std::exchange(pending, nullptr)) {
        (*fn)();
        delete fn;
      }
    });
  }

  void attempt() {
    ++tries;
    std::weak_ptr<State> weak = weak_from_this();
    auto created = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
        [weak](HRESULT hr, ICoreWebView2Environment* e) -> HRESULT {
          auto self = weak.lock();
          if (!self || self->closed) return S_OK;
          if (FAILED(hr) || !e) {
            self->retry("starting the WebView2 Runtime", FAILED(hr) ? hr : E_FAIL);
            return S_OK;
          }
          e->AddRef();
          self->env = ComRef<ICoreWebView2Environment>::adopt(e);
          self->makeController();
          return S_OK;
        });
    HRESULT hr = loader.create_environment_with_options(nullptr, opts.userDataFolder.c_str(), nullptr, created.get());
    if (FAILED(hr)) retry("starting the WebView2 Runtime", hr);
  }

  void makeController() {
    std::weak_ptr<State> weak = weak_from_this();
    auto made = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
        IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
        [weak](HRESULT hr, ICoreWebView2Controller* c) -> HRESULT {
          auto self = weak.lock();
          if (!self || self->closed) return S_OK;
          if (FAILED(hr) || !c) {
            self->retry("making the web view", FAILED(hr) ? hr : E_FAIL);
            return S_OK;
          }
          c->AddRef();
          self->controller = ComRef<ICoreWebView2Controller>::adopt(c);
          self->setUp();
          return S_OK;
        });
    HRESULT hr = env->CreateCoreWebView2Controller(parent, made.get());
    if (FAILED(hr)) retry("making the web view", hr);
  }

  void setUp() {
    if (HRESULT hr = controller->get_CoreWebView2(core.put()); FAILED(hr) || !core) {
      return fail("making the web view", FAILED(hr) ? hr : E_NOINTERFACE);
    }
    // The page is served from memory through the resource handler, which
    // needs the environment of the view (ICoreWebView2_2): without it the
    // view would fetch our address from the network.
    if (!core.query<ICoreWebView2_2>(IID_ICoreWebView2_2)) {
      return finish(tv::fail("this WebView2 Runtime is too old to show the window's page (no ICoreWebView2_2)"));
    }
    if (HRESULT hr = applySettings(); FAILED(hr)) return fail("setting up the web view", hr);
    if (HRESULT hr = addHandlers(); FAILED(hr)) return fail("setting up the web view", hr);
    fitNow();
    controller->put_IsVisible(TRUE);

    // The page's link first, then the page: scripts added later would miss it.
    std::weak_ptr<State> weak = weak_from_this();
    auto added = callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler>(
        IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
        [weak](HRESULT hr, LPCWSTR) -> HRESULT {
          auto self = weak.lock();
          if (!self || self->closed) return S_OK;
          if (FAILED(hr)) {
            self->fail("setting up the web view", hr);
            return S_OK;
          }
          if (HRESULT n = self->core->Navigate(widen(self->opts.origin).c_str()); FAILED(n)) {
            self->fail("opening the window's page", n);
            return S_OK;
          }
          self->finish({});
          return S_OK;
        });
    if (HRESULT hr = core->AddScriptToExecuteOnDocumentCreated(bridgeScript().c_str(), added.get()); FAILED(hr)) {
      fail("setting up the web view", hr);
    }
  }

  HRESULT applySettings() {
    ComRef<ICoreWebView2Settings> settings;
    HRESULT hr = core->get_Settings(settings.put());
    if (FAILED(hr) || !settings) return FAILED(hr) ? hr : E_NOINTERFACE;
    const BOOL dev = opts.developer ? TRUE : FALSE;
    for (HRESULT r : {settings->put_AreDevToolsEnabled(dev), settings->put_AreDefaultContextMenusEnabled(dev),
                      settings->put_IsStatusBarEnabled(FALSE), settings->put_IsZoomControlEnabled(FALSE),
                      settings->put_AreHostObjectsAllowed(FALSE), settings->put_IsWebMessageEnabled(TRUE)}) {
      if (FAILED(r)) return r;
    }
    // Reload, print, find and the like: the window is an app, not a browser.
    if (auto s3 = settings.query<ICoreWebView2Settings3>(IID_ICoreWebView2Settings3)) {
      s3->put_AreBrowserAcceleratorKeysEnabled(dev);
    }
    return S_OK;
  }

  HRESULT addHandlers() {
    std::weak_ptr<State> weak = weak_from_this();
    EventRegistrationToken token;

    // Only the app's own page: every other address is refused.
    auto starting = callback<ICoreWebView2NavigationStartingEventHandler>(
        IID_ICoreWebView2NavigationStartingEventHandler,
        [weak](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          CoText uri;
          args->get_Uri(uri.put());
          auto self = weak.lock();
          if (!self || !startsWith(uri.text(), self->opts.origin)) {
            args->put_Cancel(TRUE);
            return S_OK;
          }
          if (self->opts.onPageGone) self->opts.onPageGone();
          return S_OK;
        });
    if (HRESULT hr = core->add_NavigationStarting(starting.get(), &token); FAILED(hr)) return hr;

    auto completed = callback<ICoreWebView2NavigationCompletedEventHandler>(
        IID_ICoreWebView2NavigationCompletedEventHandler,
        [weak](ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
          auto self = weak.lock();
          BOOL ok = FALSE;
          args->get_IsSuccess(&ok);
          CoText source;
          if (sender) sender->get_Source(source.put());
          if (self && ok && startsWith(source.text(), self->opts.origin) && self->opts.onPageLoaded) {
            self->opts.onPageLoaded();
          }
          return S_OK;
        });
    if (HRESULT hr = core->add_NavigationCompleted(completed.get(), &token); FAILED(hr)) return hr;

    // No second window: a web link goes to the default browser, anything
    // else goes nowhere.
    auto newWindow = callback<ICoreWebView2NewWindowRequestedEventHandler>(
        IID_ICoreWebView2NewWindowRequestedEventHandler,
        [weak](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) -> HRESULT {
          args->put_Handled(TRUE);
          CoText uri;
          args->get_Uri(uri.put());
          std::string url = narrow(uri.text());
          auto self = weak.lock();
          if (self && self->opts.openExternal && (url.starts_with("https://") || url.starts_with("http://"))) {
            self->opts.openExternal(url);
          }
          return S_OK;
        });
    if (HRESULT hr = core->add_NewWindowRequested(newWindow.get(), &token); FAILED(hr)) return hr;

    // Calls from our page only.
    auto message = callback<ICoreWebView2WebMessageReceivedEventHandler>(
        IID_ICoreWebView2WebMessageReceivedEventHandler,
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          auto self = weak.lock();
          if (!self) return S_OK;
          CoText source, text;
          args->get_Source(source.put());
          if (!startsWith(source.text(), self->opts.origin)) return S_OK;
          if (FAILED(args->TryGetWebMessageAsString(text.put()))) return S_OK;
          if (self->opts.onMessage) self->opts.onMessage(narrow(text.text()));
          return S_OK;
        });
    if (HRESULT hr = core->add_WebMessageReceived(message.get(), &token); FAILED(hr)) return hr;

    auto resource = callback<ICoreWebView2WebResourceRequestedEventHandler>(
        IID_ICoreWebView2WebResourceRequestedEventHandler,
        [weak](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) -> HRESULT {
          if (auto self = weak.lock()) self->serve(args);
          return S_OK;
        });
    std::wstring filter = widen(opts.origin + "*");
    if (HRESULT hr = core->AddWebResourceRequestedFilter(filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        FAILED(hr)) {
      return hr;
    }
    if (HRESULT hr = core->add_WebResourceRequested(resource.get(), &token); FAILED(hr)) return hr;

    // Nothing is downloaded.
    if (auto core4 = core.query<ICoreWebView2_4>(IID_ICoreWebView2_4)) {
      auto download = callback<ICoreWebView2DownloadStartingEventHandler>(
          IID_ICoreWebView2DownloadStartingEventHandler,
          [](ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs* args) -> HRESULT {
            args->put_Cancel(TRUE);
            return S_OK;
          });
      core4->add_DownloadStarting(download.get(), &token);
    }
    return S_OK;
  }

  // Answers a request for one of the page's files from memory.
  void serve(ICoreWebView2WebResourceRequestedEventArgs* args) {
    ComRef<ICoreWebView2WebResourceRequest> request;
    if (FAILED(args->get_Request(request.put())) || !request) return;
    CoText uri;
    request->get_Uri(uri.put());
    std::string address = narrow(uri.text());
    std::optional<ShellAsset> found;
    if (address.starts_with(opts.origin) && opts.assets) {
      // The origin ends in "/", which starts the path.
      std::string_view path(address);
      path.remove_prefix(opts.origin.size() - 1);
      found = opts.assets(path.substr(0, path.find_first_of("?#")));
    }
    ComRef<ICoreWebView2WebResourceResponse> response;
    if (found) {
      // The bytes live as long as the program; the stream copies them.
      auto stream = ComRef<IStream>::adopt(SHCreateMemStream(reinterpret_cast<const BYTE*>(found->bytes.data()),
                                                             static_cast<UINT>(found->bytes.size())));
      std::wstring headers = widen("Content-Type: " + found->contentType + "\r\nCache-Control: no-store");
      env->CreateWebResourceResponse(stream.get(), 200, L"OK", headers.c_str(), response.put());
    } else {
      env->CreateWebResourceResponse(nullptr, 404, L"Not Found", L"", response.put());
    }
    if (response) args->put_Response(response.get());
  }

  void fitNow() {
    if (!controller) return;
    RECT r{};
    GetClientRect(parent, &r);
    controller->put_Bounds(r);
  }
};

bool WebView::runtimeInstalled() {
  webview::detail::mswebview2::loader loader;
  LPWSTR version = nullptr;
  HRESULT hr = loader.get_available_browser_version_string(nullptr, &version);
  bool ok = SUCCEEDED(hr) && version;
  CoTaskMemFree(version);
  return ok;
}

WebView::WebView(HWND parent, WebViewOptions opts) : state_(std::make_shared<State>()) {
  state_->parent = parent;
  state_->opts = std::move(opts);
}

WebView::~WebView() {
  state_->closed = true;
  if (state_->controller) state_->controller->Close();
}

void WebView::start(std::function<void(Result<void>)> done) {
  state_->done = std::move(done);
  state_->attempt();
}

void WebView::fit() { state_->fitNow(); }

void WebView::postJson(const std::string& json) {
  if (state_->core) state_->core->PostWebMessageAsJson(widen(json).c_str());
}

}  // namespace tv::platform::win
