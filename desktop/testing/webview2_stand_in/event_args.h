// The arguments of the page events the stand-in raises: navigation starting
// and completed, a new window asked for, a message from the page, and a
// download starting. Handlers may write to them; the stand-in reads them back
// once every handler has returned.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <optional>
#include <string>

#include "com.h"
#include "resources.h"
#include "text.h"

namespace tv::desktop::testing::stand_in {

// Shared by the BOOL getters: rejects a null out pointer with E_POINTER.
inline HRESULT give(BOOL value, BOOL* out) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}

class NavigationStartingArgs final
    : public Object<ICoreWebView2NavigationStartingEventArgs, IID_ICoreWebView2NavigationStartingEventArgs> {
 public:
  NavigationStartingArgs(std::wstring uri, bool userInitiated, UINT64 id)
      : uri_(std::move(uri)), userInitiated_(userInitiated), id_(id) {}
  // Reflects the last put_Cancel of any handler, so a later handler can undo an earlier cancel.
  bool cancelled() const { return cancel_; }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return coText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give(userInitiated_, value); }
  // Navigations here are never redirected.
  HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* value) override { return give(FALSE, value); }
  HRESULT STDMETHODCALLTYPE get_RequestHeaders(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  std::wstring uri_;
  BOOL userInitiated_;
  UINT64 id_;
  BOOL cancel_ = FALSE;
};

class NavigationCompletedArgs final
    : public Object<ICoreWebView2NavigationCompletedEventArgs, IID_ICoreWebView2NavigationCompletedEventArgs> {
 public:
  NavigationCompletedArgs(bool success, COREWEBVIEW2_WEB_ERROR_STATUS status, UINT64 id)
      : success_(success), status_(status), id_(id) {}

  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* value) override { return give(success_, value); }
  HRESULT STDMETHODCALLTYPE get_WebErrorStatus(COREWEBVIEW2_WEB_ERROR_STATUS* status) override {
    if (!status) return E_POINTER;
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) override {
    if (!id) return E_POINTER;
    *id = id_;
    return S_OK;
  }

 private:
  BOOL success_;
  COREWEBVIEW2_WEB_ERROR_STATUS status_;
  UINT64 id_;
};

class NewWindowRequestedArgs final
    : public Object<ICoreWebView2NewWindowRequestedEventArgs, IID_ICoreWebView2NewWindowRequestedEventArgs> {
 public:
  explicit NewWindowRequestedArgs(std::wstring uri) : uri_(std::move(uri)) {}
  bool handled() const { return handled_; }
  // True once a handler passes a non-null view to put_NewWindow.
  bool hasNewWindow() const { return static_cast<bool>(newWindow_); }

  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return coText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* view) override {
    // A later put replaces the stored view; passing null clears it.
    newWindow_ = Ref<ICoreWebView2>(view);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** view) override { return newWindow_.copyTo(view); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  // Every new-window request counts as user-initiated.
  HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* value) override { return give(TRUE, value); }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return make<Deferral>().copyTo(deferral);
  }
  HRESULT STDMETHODCALLTYPE get_WindowFeatures(ICoreWebView2WindowFeatures**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  Ref<ICoreWebView2> newWindow_;
  BOOL handled_ = FALSE;
};

// A message from the page: a string, or (when asString is empty) any JSON value.
class WebMessageReceivedArgs final
    : public Object<ICoreWebView2WebMessageReceivedEventArgs, IID_ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  // json is always set; asString is set only when the page posted a string.
  WebMessageReceivedArgs(std::wstring source, std::wstring json, std::optional<std::wstring> asString)
      : source_(std::move(source)), json_(std::move(json)), asString_(std::move(asString)) {}

  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override { return coText(source_, source); }
  HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) override { return coText(json_, json); }
  // For a non-string message this fails with E_INVALIDARG and clears the out pointer, as the app
  // would see for a posted object.
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* text) override {
    if (!asString_) {
      if (text) *text = nullptr;
      return E_INVALIDARG;
    }
    return coText(*asString_, text);
  }

 private:
  std::wstring source_;
  std::wstring json_;
  std::optional<std::wstring> asString_;
};

class DownloadStartingArgs final
    : public Object<ICoreWebView2DownloadStartingEventArgs, IID_ICoreWebView2DownloadStartingEventArgs> {
 public:
  explicit DownloadStartingArgs(std::wstring resultFilePath) : path_(std::move(resultFilePath)) {}
  bool cancelled() const { return cancel_; }
  bool handled() const { return handled_; }
  const std::wstring& resultFilePath() const { return path_; }

  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) override { return give(cancel_, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* path) override { return coText(path_, path); }
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR path) override {
    // A null path is refused, and the earlier path stays.
    if (!path) return E_INVALIDARG;
    path_ = path;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) override { return give(handled_, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) override {
    handled_ = handled;
    return S_OK;
  }
  // As with new windows, a fresh deferral that nothing waits on.
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return make<Deferral>().copyTo(deferral);
  }

 private:
  std::wstring path_;
  BOOL cancel_ = FALSE;
  BOOL handled_ = FALSE;
};

}  // namespace tv::desktop::testing::stand_in
