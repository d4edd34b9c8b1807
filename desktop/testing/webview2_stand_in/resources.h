// The objects of a web resource request: the request the stand-in makes,
// the response the app builds with the environment, the event's arguments,
// and reading a response's body.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <string>

#include "com.h"
#include "text.h"

namespace tv::desktop::testing::stand_in {

// Does nothing on Complete: the stand-in reads what the handlers left as soon as they return.
class Deferral final : public Object<ICoreWebView2Deferral, IID_ICoreWebView2Deferral> {
 public:
  HRESULT STDMETHODCALLTYPE Complete() override { return S_OK; }
};

class Request final : public Object<ICoreWebView2WebResourceRequest, IID_ICoreWebView2WebResourceRequest> {
 public:
  explicit Request(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override { return coText(uri_, uri); }
  HRESULT STDMETHODCALLTYPE put_Uri(LPCWSTR uri) override;
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* method) override { return coText(method_, method); }
  HRESULT STDMETHODCALLTYPE put_Method(LPCWSTR method) override;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return content_.copyTo(content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpRequestHeaders**) override { return E_NOTIMPL; }

 private:
  std::wstring uri_;
  std::wstring method_ = L"GET";
  Ref<IStream> content_;
};

class Response final : public Object<ICoreWebView2WebResourceResponse, IID_ICoreWebView2WebResourceResponse> {
 public:
  Response(IStream* content, int status, std::wstring reason, std::wstring headers)
      : content_(content), status_(status), reason_(std::move(reason)), headers_(std::move(headers)) {}
  // The stand-in's own response behind the interface, or null for one made elsewhere.
  static Ref<Response> of(ICoreWebView2WebResourceResponse* response);
  // The headers text as given to CreateWebResourceResponse.
  const std::wstring& headersText() const { return headers_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE get_Content(IStream** content) override { return content_.copyTo(content); }
  HRESULT STDMETHODCALLTYPE put_Content(IStream* content) override;
  HRESULT STDMETHODCALLTYPE get_Headers(ICoreWebView2HttpResponseHeaders**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_StatusCode(int* status) override;
  HRESULT STDMETHODCALLTYPE put_StatusCode(int status) override;
  HRESULT STDMETHODCALLTYPE get_ReasonPhrase(LPWSTR* reason) override { return coText(reason_, reason); }
  HRESULT STDMETHODCALLTYPE put_ReasonPhrase(LPCWSTR reason) override;

 private:
  Ref<IStream> content_;
  int status_;
  std::wstring reason_;
  std::wstring headers_;
};

class WebResourceRequestedArgs final
    : public Object<ICoreWebView2WebResourceRequestedEventArgs, IID_ICoreWebView2WebResourceRequestedEventArgs> {
 public:
  WebResourceRequestedArgs(Ref<Request> request, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context)
      : request_(std::move(request)), context_(context) {}
  const Ref<ICoreWebView2WebResourceResponse>& response() const { return response_; }

  HRESULT STDMETHODCALLTYPE get_Request(ICoreWebView2WebResourceRequest** request) override {
    return request_.copyTo(request);
  }
  HRESULT STDMETHODCALLTYPE get_Response(ICoreWebView2WebResourceResponse** response) override {
    return response_.copyTo(response);
  }
  HRESULT STDMETHODCALLTYPE put_Response(ICoreWebView2WebResourceResponse* response) override {
    response_ = Ref<ICoreWebView2WebResourceResponse>(response);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** deferral) override {
    return make<Deferral>().copyTo(deferral);
  }
  HRESULT STDMETHODCALLTYPE get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) override;

 private:
  Ref<Request> request_;
  Ref<ICoreWebView2WebResourceResponse> response_;
  COREWEBVIEW2_WEB_RESOURCE_CONTEXT context_;
};

// Every byte from the stream's position to its end; a null stream is empty.
std::string readToEnd(IStream* stream);

}  // namespace tv::desktop::testing::stand_in
