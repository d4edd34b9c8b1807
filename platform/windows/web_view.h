// The window's web view on Windows: WebView2 in a window of ours, showing
// only the app's own page, served from memory on an https address under
// ".invalid". Every method runs on the UI thread, which must be a
// single-threaded COM apartment with a message loop: WebView2 calls back
// through that loop.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/window_shell.h"

namespace tv::platform::win {

struct WebViewOptions {
  std::wstring userDataFolder;  // WebView2's own data (profile, caches)
  std::string origin;           // the page's address, ending in "/": the only one the view shows
  bool developer = false;       // developer tools, the context menu and the browser's keys
  std::function<std::optional<ShellAsset>(std::string_view path)> assets;
  // A message posted by the page at origin.
  std::function<void(const std::string& message)> onMessage;
  // The page at origin has loaded; a navigation away from it (a reload)
  // calls onPageGone first.
  std::function<void()> onPageLoaded;
  std::function<void()> onPageGone;
  // A web address the page wanted to open in a new window.
  std::function<void(const std::string& url)> openExternal;
};

class WebView {
 public:
  // Whether a WebView2 runtime is installed on this computer.
  static bool runtimeInstalled();

  WebView(HWND parent, WebViewOptions opts);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // Makes the view and starts loading the page; done runs once, through the
  // message loop, with nothing or what failed.
  void start(std::function<void(Result<void>)> done);
  // Fits the view into the parent's client area.
  void fit();
  // Posts a JSON message to the page (dropped before the view exists).
  void postJson(const std::string& json);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tv::platform::win
