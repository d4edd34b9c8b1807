// The web view (ICoreWebView2_4 and its bases). There is no page: loading
// one asks the app's WebResourceRequested handlers for it and records what
// they served; scripts and messages for the page are recorded, and marked
// dropped while no document exists, as the runtime loses them too. What
// the page itself does (post a message, navigate, open a window, fetch,
// download) comes from the test's commands. Every call runs on the UI
// thread; events reach the app through its message loop.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "com.h"
#include "settings.h"
#include "test_side.h"

namespace tv::desktop::testing::stand_in {

// Object is given ICoreWebView2_4 and the IIDs of all four interface versions. QueryInterface
// below narrows that set when the old-runtime failure is requested.
class WebView final : public Object<ICoreWebView2_4, IID_ICoreWebView2, IID_ICoreWebView2_2, IID_ICoreWebView2_3,
                                    IID_ICoreWebView2_4> {
 public:
  // dispatcher is the window that later posts callbacks to. environment is kept only to be handed
  // back by get_Environment.
  WebView(Ref<ICoreWebView2Environment> environment, HWND dispatcher);
  ~WebView() override;

  // TARVENHOLD_STAND_IN_FAIL=old: a runtime with no interface past ICoreWebView2.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    // With out null, the request passes straight to Object::QueryInterface. Otherwise, under the
    // old failure, only IUnknown and ICoreWebView2 succeed. A query for ICoreWebView2_2, _3 or _4
    // then gets E_NOINTERFACE, so the app sees a runtime without those versions.
    if (out && failureRequested(L"old") && !IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_ICoreWebView2)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    return Object::QueryInterface(riid, out);
  }

  // The controller closed: no more events, the page is gone.
  void close();
  // What the page does, from the test's commands.
  void pageNavigates(const std::wstring& uri);
  // json is the message as JSON; asString is set when it is a string.
  void pagePostsMessage(const std::wstring& json, std::optional<std::wstring> asString,
                        std::optional<std::wstring> source);
  void pageOpensWindow(const std::wstring& uri);
  void pageFetches(const std::wstring& uri);
  void pageDownloads(const std::wstring& uri);

  // ICoreWebView2
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override;
  // Returns a copy of source_, which starts as about:blank.
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
  // Fails with E_INVALIDARG unless uri begins with a scheme. On success, the load's steps arrive
  // afterwards through the message loop rather than inside this call.
  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
  // Each supported event keeps its handlers in an EventList of its own. add and remove pass
  // straight through to that list, and close empties every list.
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return navigationStarting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override {
    return navigationStarting_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return contentLoading_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override {
    return contentLoading_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return sourceChanged_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override {
    return sourceChanged_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2HistoryChangedEventHandler* handler,
                                               EventRegistrationToken* token) override {
    return historyChanged_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventRegistrationToken token) override {
    return historyChanged_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return navigationCompleted_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return navigationCompleted_.remove(token);
  }
  // Frame events are not supported: registration fails with E_NOTIMPL and the handler is not
  // stored.
  HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler*,
                                                        EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler*,
                                                         EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return scriptDialogOpening_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override {
    return scriptDialogOpening_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return permissionRequested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override {
    return permissionRequested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return processFailed_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return processFailed_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) override;
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) override;
  // Unsupported calls like this one return E_NOTIMPL without touching their arguments, so a caller
  // must check the HRESULT rather than read the out values.
  HRESULT STDMETHODCALLTYPE CapturePreview(COREWEBVIEW2_CAPTURE_PREVIEW_IMAGE_FORMAT, IStream*,
                                           ICoreWebView2CapturePreviewCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Reload() override { return E_NOTIMPL; }
  // Both posts go through postWebMessage; only this one also rejects text that does not parse as
  // JSON.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override;
  HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return webMessageReceived_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return webMessageReceived_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR, LPCWSTR, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32*) override { return E_NOTIMPL; }
  // These getters fail instead of reporting false, and their out pointers are left unwritten.
  HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) override { return E_NOTIMPL; }
  // History navigation is not supported; going back or forward fails with E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE GoBack() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GoForward() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR,
                                                             ICoreWebView2DevToolsProtocolEventReceiver**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return newWindowRequested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override {
    return newWindowRequested_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2DocumentTitleChangedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return documentTitleChanged_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventRegistrationToken token) override {
    return documentTitleChanged_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR, VARIANT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(
      ICoreWebView2ContainsFullScreenElementChangedEventHandler*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventRegistrationToken) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL*) override { return E_NOTIMPL; }
  // These are the handlers that requestResource asks, but only for addresses that a stored filter
  // takes.
  HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override {
    return webResourceRequested_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override {
    return webResourceRequested_.remove(token);
  }
  // Adds to filters_ even on a closed view. A null uri, or a context outside the enum's range,
  // fails with E_INVALIDARG.
  HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(const LPCWSTR uri,
                                                          const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(const LPCWSTR uri,
                                                             const COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;
  HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2WindowCloseRequestedEventHandler*,
                                                     EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventRegistrationToken) override { return E_NOTIMPL; }

  // ICoreWebView2_2
  HRESULT STDMETHODCALLTYPE add_WebResourceResponseReceived(ICoreWebView2WebResourceResponseReceivedEventHandler*,
                                                            EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_WebResourceResponseReceived(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NavigateWithWebResourceRequest(ICoreWebView2WebResourceRequest*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_DOMContentLoaded(ICoreWebView2DOMContentLoadedEventHandler*,
                                                 EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_DOMContentLoaded(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager**) override { return E_NOTIMPL; }
  // Hands back the same environment object that was given at construction.
  HRESULT STDMETHODCALLTYPE get_Environment(ICoreWebView2Environment** environment) override {
    return environment_.copyTo(environment);
  }

  // ICoreWebView2_3
  HRESULT STDMETHODCALLTYPE TrySuspend(ICoreWebView2TrySuspendCompletedHandler*) override { return E_NOTIMPL; }
  // Suspending and resuming are not supported; each of these calls fails with E_NOTIMPL.
  HRESULT STDMETHODCALLTYPE Resume() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_IsSuspended(BOOL*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetVirtualHostNameToFolderMapping(LPCWSTR, LPCWSTR,
                                                              COREWEBVIEW2_HOST_RESOURCE_ACCESS_KIND) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ClearVirtualHostNameToFolderMapping(LPCWSTR) override { return E_NOTIMPL; }

  // ICoreWebView2_4
  HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler*,
                                             EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                 EventRegistrationToken* token) override {
    // DownloadStarting is the only ICoreWebView2_4 event whose handlers are stored;
    // add_FrameCreated fails.
    return downloadStarting_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override {
    return downloadStarting_.remove(token);
  }

 private:
  // One AddWebResourceRequestedFilter call: pattern is the text as passed and context the resource
  // kind it covers. Removal compares both exactly.
  struct Filter {
    std::wstring pattern;
    COREWEBVIEW2_WEB_RESOURCE_CONTEXT context;
  };
  // Defaults to not served with status 0. completeNavigation takes one as the outcome of a load's
  // document request.
  struct Served {
    bool served = false;
    int status = 0;
  };

  // Gives this as the ICoreWebView2 base pointer, the type that ICoreWebView2 event handlers take
  // as their sender.
  ICoreWebView2* sender() { return this; }
  // Runs fn through the app's message loop, unless the view has closed by then.
  void later(std::function<void(WebView&)> fn);
  // Whether a document exists to take scripts and messages.
  bool documentExists() const { return documentExists_ && !closed_; }

  // A page load, in the runtime's order, each step a message of its own:
  // NavigationStarting; the request for the document; NavigationCompleted.
  void startNavigation(const std::wstring& uri, bool userInitiated);
  // NavigationStarting's step of a load. The id ties it to the other steps of the same load.
  void raiseNavigationStarting(UINT64 id, const std::wstring& uri, bool userInitiated);
  void requestDocument(UINT64 id, const std::wstring& uri);
  void completeNavigation(UINT64 id, const std::wstring& uri, Served served);
  // Asks the WebResourceRequested handlers for uri when a filter takes it,
  // and records what they served.
  Served requestResource(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context);
  // kind is "json" or "string" from the two public posts, and only "json" gets the parse check.
  HRESULT postWebMessage(const char* kind, LPCWSTR value);

  Ref<ICoreWebView2Environment> environment_;
  // Target window for later's posts.
  HWND dispatcher_;
  // One Settings per view, made in the constructor. postWebMessage reads webMessagesEnabled from
  // it at each post.
  Ref<Settings> settings_;
  // Starts as about:blank; get_Source returns a copy.
  std::wstring source_ = L"about:blank";
  // Raw flag. Readers go through documentExists(), which also yields false after close, and close
  // clears the flag as well.
  bool documentExists_ = false;
  bool closed_ = false;
  UINT64 lastNavigation_ = 0;
  UINT64 activeNavigation_ = 0;  // past NavigationStarting, not yet completed
  // Counter behind script ids; the first AddScriptToExecuteOnDocumentCreated call gets "1".
  int lastScript_ = 0;
  // Kept in insertion order, duplicates included. The remove call erases every exact match.
  std::vector<Filter> filters_;

  // One list per event that has a working add_/remove_ pair above; close clears all thirteen.
  EventList<ICoreWebView2NavigationStartingEventHandler> navigationStarting_;
  EventList<ICoreWebView2ContentLoadingEventHandler> contentLoading_;
  EventList<ICoreWebView2SourceChangedEventHandler> sourceChanged_;
  EventList<ICoreWebView2HistoryChangedEventHandler> historyChanged_;
  EventList<ICoreWebView2NavigationCompletedEventHandler> navigationCompleted_;
  EventList<ICoreWebView2ScriptDialogOpeningEventHandler> scriptDialogOpening_;
  EventList<ICoreWebView2PermissionRequestedEventHandler> permissionRequested_;
  EventList<ICoreWebView2ProcessFailedEventHandler> processFailed_;
  EventList<ICoreWebView2WebMessageReceivedEventHandler> webMessageReceived_;
  EventList<ICoreWebView2NewWindowRequestedEventHandler> newWindowRequested_;
  EventList<ICoreWebView2DocumentTitleChangedEventHandler> documentTitleChanged_;
  EventList<ICoreWebView2WebResourceRequestedEventHandler> webResourceRequested_;
  EventList<ICoreWebView2DownloadStartingEventHandler> downloadStarting_;
};

}  // namespace tv::desktop::testing::stand_in
