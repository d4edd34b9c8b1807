// The environment: makes controllers (on its own UI thread, in an STA,
// completing through the message loop) and the response objects the app
// serves resources with.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include "com.h"

namespace tv::desktop::testing::stand_in {

class Environment final : public Object<ICoreWebView2Environment, IID_ICoreWebView2Environment> {
 public:
  // dispatcher is the window of the UI thread that made the environment.
  explicit Environment(HWND dispatcher) : dispatcher_(dispatcher), thread_(GetCurrentThreadId()) {}

  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      ICoreWebView2WebResourceResponse** response) override;
  HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(ICoreWebView2NewBrowserVersionAvailableEventHandler*,
                                                           EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventRegistrationToken) override { return E_NOTIMPL; }

 private:
  HWND dispatcher_;
  DWORD thread_;
};

}  // namespace tv::desktop::testing::stand_in
