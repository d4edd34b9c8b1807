// The desktop app's window shell: one application per user session, one
// window showing a web page served from the program's own files, and a tray
// icon with a menu. Linux: GTK 3, WebKitGTK and an application indicator;
// Windows: a Win32 window with WebView2 and the notification area.
//
// Threads: run() runs the UI on the calling thread. Every other method may be
// called from any thread; those that touch the UI hand the work to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tv::platform {

// A file of the page, as the asset handler gives it.
struct ShellAsset {
  std::string_view bytes;
  std::string contentType;
};

// One entry of the tray's menu: an item (label, enabled, action), a
// separator, or a submenu (an item with entries of its own under its label;
// its action is not used). Actions run on the UI thread: hand slow work to a
// worker.
struct ShellMenuItem {
  bool separator = false;
  std::string label;
  bool enabled = true;
  std::function<void()> action;
  std::vector<ShellMenuItem> submenu;
};

struct ShellOptions {
  std::string appId;        // single-instance identifier, e.g. "com.example.app"
  std::string name;         // the application's name, shown as the window title
  std::string description;  // shown where the system lists the application
  int width = 800, height = 600;
  int minWidth = 0, minHeight = 0;
  uint32_t background = 0xFFFFFFFF;  // 0xRRGGBBAA, shown before the page paints
  bool startHidden = false;
  bool inspector = false;  // the web inspector (developer tools)
  // The page's files by absolute path ("/index.html"); "/" asks for the
  // index page. None: not found.
  std::function<std::optional<ShellAsset>(std::string_view path)> assets;
  // A call from the page: the method name and its arguments as a JSON
  // array. Called on the UI thread; reply may be called once from any thread
  // with the result's JSON (ok) or the error's text (not ok).
  using Reply = std::function<void(bool ok, const std::string& value)>;
  std::function<void(const std::string& method, const std::string& argsJson, Reply reply)> onCall;
  // The show action: the tray was clicked or another start handed over.
  // Called on the UI thread.
  std::function<void()> onShowRequest;
  // The tray icon: a PNG image (Linux) and an ICO file (Windows).
  std::string_view iconPng;
  std::string_view iconIco;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Runs the application until quit(): 0. When another instance holds the
  // identifier, hands over to it (it shows its window) and gives 0 at once.
  // An error when the application or its window can't be made.
  virtual Result<int> run() = 0;

  virtual void showWindow() = 0;  // shows, raises and focuses the window
  virtual void hideWindow() = 0;  // waits until it is hidden
  virtual void quit() = 0;
  // Hands the event to the page: window.__tarvenholdEvent(name, value).
  virtual void emit(const std::string& name, const std::string& json) = 0;
  virtual void setTrayTooltip(const std::string& text) = 0;
  virtual void setTrayMenu(std::vector<ShellMenuItem> items) = 0;
  // A modal message box of the error kind.
  virtual void errorBox(const std::string& title, const std::string& message) = 0;
};

std::unique_ptr<WindowShell> newWindowShell(ShellOptions opts);

// The name of the page's call function, bound in every page of the window:
// window.__tarvenholdCall(method, ...args) gives a promise.
inline constexpr std::string_view kShellCallName = "__tarvenholdCall";

}  // namespace tv::platform

namespace tv::platform::shell_detail {

// What both window shells do with the page's messages.
struct PageCall {
  std::string method;
  std::string argsJson;  // the arguments as a JSON array
};
// The page's call message ([method, ...args]); an error for anything else.
Result<PageCall> readPageCall(std::string_view message);
// The value a call resolves with: the result's JSON, or the error's text as
// a JSON string for a rejection.
std::string replyValue(bool ok, const std::string& value);
// The script that hands an event to the page.
std::string eventScript(const std::string& name, const std::string& json);

// Where the page's calls arrive as web messages (Windows): a call is
// {"id": text, "method": the call function's name, "params": [method, ...args]};
// the answer is {"id", "status": 0 or 1, "result": replyValue}; an event is
// {"event": name, "value": json}.
struct WebMessageCall {
  std::string id;
  PageCall call;
};
Result<WebMessageCall> readWebMessage(std::string_view message);
std::string replyMessage(const std::string& id, bool ok, const std::string& value);
std::string eventMessage(const std::string& name, const std::string& json);

}  // namespace tv::platform::shell_detail
