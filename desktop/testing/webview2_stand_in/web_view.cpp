/*
 * Implements the web view's own calls from the app. Each checks the view's state and its
 * arguments, passes the call and its outcome to record, and returns an HRESULT. Completion
 * handlers are never invoked inside the call: later posts them to the dispatcher window, and they
 * run only if the view is still open by then. Navigate is the only call here that starts a page
 * load, through startNavigation. Scripts and posted messages are recorded with a dropped flag
 * taken from documentExists and, for messages, from the settings. After close, Navigate,
 * NavigateToString, script execution, script adding and both message posts return kClosed.
 */
#include "web_view.h"

#include <algorithm>
#include <cwctype>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "dispatcher.h"
#include "test_side.h"
#include "text.h"

#include "platform/windows/text.h"

namespace tv::desktop::testing::stand_in {
namespace {

// Returned by calls made after close, so a closed view reports an invalid state rather than bad
// arguments.
const HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

// "scheme:" first, as an address the runtime would take.
bool hasScheme(std::wstring_view uri) {
  // Accepts a uri only if a nonempty run before its first colon starts with a letter. Examples:
  // "about:blank" passes; ":x" fails because the colon is at 0; "1x:y" fails on its first
  // character; "page.html" fails because it has no colon; "C:\file" passes, since "C" is a valid
  // scheme.
  size_t colon = uri.find(L':');
  if (colon == 0 || colon == std::wstring_view::npos || !iswalpha(uri[0])) return false;
  // Only the range before the colon is checked, and it may hold only letters, digits, '+', '-' and
  // '.'. Nothing after the colon is examined.
  return std::all_of(uri.begin(), uri.begin() + colon,
                     [](wchar_t c) { return iswalnum(c) || c == L'+' || c == L'-' || c == L'.'; });
}

}  // namespace

WebView::WebView(Ref<ICoreWebView2Environment> environment, HWND dispatcher)
    : environment_(std::move(environment)), dispatcher_(dispatcher), settings_(make<Settings>()) {}

// detachView runs here as well as in close, so a view released without ever being closed still
// reaches it.
WebView::~WebView() { detachView(this); }

void WebView::close() {
  // Set before anything else, because callbacks already posted through later test this flag and
  // are skipped once it is true.
  closed_ = true;
  documentExists_ = false;
  detachView(this);
  // The runtime lets go of the app's handlers when the view closes.
  navigationStarting_.clear();
  contentLoading_.clear();
  sourceChanged_.clear();
  historyChanged_.clear();
  navigationCompleted_.clear();
  scriptDialogOpening_.clear();
  permissionRequested_.clear();
  processFailed_.clear();
  webMessageReceived_.clear();
  newWindowRequested_.clear();
  documentTitleChanged_.clear();
  webResourceRequested_.clear();
  downloadStarting_.clear();
}

void WebView::later(std::function<void(WebView&)> fn) {
  // The posted closure holds its own reference, so the view stays alive until the callback has run
  // even if the app releases it first.
  Ref<WebView> self(this);
  post(dispatcher_, [self, fn = std::move(fn)] {
    // The flag is tested when the message is handled, not when it is posted, so a close in between
    // drops fn.
    if (!self->closed_) fn(*self.get());
  });
}

// Each call hands out the same Settings object made in the constructor, so changes the app makes
// through it are seen by later message posts.
HRESULT WebView::get_Settings(ICoreWebView2Settings** settings) { return settings_.copyTo(settings); }

HRESULT WebView::get_Source(LPWSTR* uri) { return coText(source_, uri); }

HRESULT WebView::Navigate(LPCWSTR uri) {
  // closed_ is tested before the argument, so a closed view answers kClosed even for a null or
  // schemeless uri. Every attempt is recorded, failures included.
  HRESULT result = closed_ ? kClosed : !uri || !hasScheme(uri) ? E_INVALIDARG : S_OK;
  record("navigate", {{"uri", narrowOrEmpty(uri)}, {"result", hresultText(result)}});
  // Only an accepted address starts a load, and a load started here is marked as not
  // user-initiated.
  if (SUCCEEDED(result)) startNavigation(uri, false);
  return result;
}

HRESULT WebView::NavigateToString(LPCWSTR html) {
  // Only checks and records the call; no load is started from here, so source_ and the navigation
  // ids stay as they were.
  HRESULT result = closed_ ? kClosed : !html ? E_INVALIDARG : S_OK;
  record("navigateToString", {{"html", narrowOrEmpty(html)}, {"result", hresultText(result)}});
  return result;
}

HRESULT WebView::AddScriptToExecuteOnDocumentCreated(
    LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) {
  if (closed_) return kClosed;
  if (!script) return E_INVALIDARG;
  // The pre-increment makes ids start at "1" and never repeat within one view. Removing a script
  // does not free its id.
  std::wstring id = std::to_wstring(++lastScript_);
  record("addScript", {{"script", platform::narrow(script)}, {"id", platform::narrow(id)}});
  if (handler) {
    Ref<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler> done(handler);
    // id is captured by value, so the string that Invoke reads lives in the closure until the call
    // returns.
    later([done, id](WebView&) { done->Invoke(S_OK, id.c_str()); });
  }
  return S_OK;
}

HRESULT WebView::RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) {
  // Removal is accepted on a closed view and for an id never handed out; it only records the id.
  if (!id) return E_INVALIDARG;
  record("removeScript", {{"id", platform::narrow(id)}});
  return S_OK;
}

HRESULT WebView::ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) {
  if (closed_) return kClosed;
  if (!script) return E_INVALIDARG;
  // The script is never run. dropped records whether a document existed to take it.
  record("executeScript", {{"script", platform::narrow(script)}, {"dropped", !documentExists()}});
  if (handler) {
    Ref<ICoreWebView2ExecuteScriptCompletedHandler> done(handler);
    // The handler gets S_OK and the JSON text null whether or not the script was dropped.
    later([done](WebView&) { done->Invoke(S_OK, L"null"); });
  }
  return S_OK;
}

HRESULT WebView::postWebMessage(const char* kind, LPCWSTR value) {
  HRESULT result = closed_ ? kClosed : !value ? E_INVALIDARG : S_OK;
  // The runtime refuses a message that is not JSON.
  if (result == S_OK && std::string_view(kind) == "json" && !nlohmann::json::accept(platform::narrow(value))) {
    result = E_INVALIDARG;
  }
  // A message is dropped when it failed, when no document exists, or when the settings turn web
  // messages off. Only the first case changes the returned HRESULT. Example:
  // PostWebMessageAsString(L"hi") before any load returns S_OK but records dropped as true.
  bool dropped = FAILED(result) || !documentExists() || !settings_->webMessagesEnabled();
  record("postWebMessage",
         {{"kind", kind}, {"value", narrowOrEmpty(value)}, {"dropped", dropped}, {"result", hresultText(result)}});
  return result;
}

HRESULT WebView::PostWebMessageAsJson(LPCWSTR json) { return postWebMessage("json", json); }

HRESULT WebView::PostWebMessageAsString(LPCWSTR text) { return postWebMessage("string", text); }

HRESULT WebView::AddWebResourceRequestedFilter(const LPCWSTR uri, const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!uri) return E_INVALIDARG;
  // Contexts outside the enum's range, from ALL to OTHER, are refused before anything is stored.
  if (context < COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || context > COREWEBVIEW2_WEB_RESOURCE_CONTEXT_OTHER) {
    return E_INVALIDARG;
  }
  // Duplicates are appended rather than merged, so adding the same pattern and context twice
  // leaves two entries.
  filters_.push_back({uri, context});
  record("filter", {{"uri", platform::narrow(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}

HRESULT WebView::RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                  const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  if (!uri) return E_INVALIDARG;
  // A match needs the exact pattern text and the same context, so removing with DOCUMENT leaves a
  // filter added with ALL in place. Every match goes at once, and S_OK comes back even when
  // nothing matched.
  std::erase_if(filters_, [&](const Filter& f) { return f.pattern == uri && f.context == context; });
  record("removeFilter", {{"uri", platform::narrow(uri)}, {"context", static_cast<int>(context)}});
  return S_OK;
}

}  // namespace tv::desktop::testing::stand_in
