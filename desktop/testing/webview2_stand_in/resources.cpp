#include "resources.h"

namespace tv::desktop::testing::stand_in {
namespace {

// Asked of a response to find the stand-in's own object behind it.
constexpr IID kOwnResponse = {0x6a0c3f52, 0x81d4, 0x4c1e, {0x9b, 0x27, 0x3e, 0x51, 0xc8, 0x0d, 0x74, 0xa9}};

}  // namespace

HRESULT Request::put_Uri(LPCWSTR uri) {
  if (!uri) return E_INVALIDARG;
  uri_ = uri;
  return S_OK;
}

HRESULT Request::put_Method(LPCWSTR method) {
  if (!method) return E_INVALIDARG;
  method_ = method;
  return S_OK;
}

HRESULT Request::put_Content(IStream* content) {
  content_ = Ref<IStream>(content);
  return S_OK;
}

Ref<Response> Response::of(ICoreWebView2WebResourceResponse* response) {
  Response* own = nullptr;
  // Only Response::QueryInterface answers kOwnResponse, so a response made elsewhere fails here
  // and gives null.
  if (!response || FAILED(response->QueryInterface(kOwnResponse, reinterpret_cast<void**>(&own)))) return {};
  return Ref<Response>::adopt(own);
}

HRESULT Response::QueryInterface(REFIID riid, void** out) {
  if (out && IsEqualIID(riid, kOwnResponse)) {
    *out = this;
    AddRef();
    return S_OK;
  }
  return Object::QueryInterface(riid, out);
}

HRESULT Response::put_Content(IStream* content) {
  content_ = Ref<IStream>(content);
  return S_OK;
}

HRESULT Response::get_StatusCode(int* status) {
  if (!status) return E_POINTER;
  *status = status_;
  return S_OK;
}

HRESULT Response::put_StatusCode(int status) {
  status_ = status;
  return S_OK;
}

HRESULT Response::put_ReasonPhrase(LPCWSTR reason) {
  // Unlike put_Uri and put_Method, a null phrase is taken as empty rather than refused.
  reason_ = reason ? reason : L"";
  return S_OK;
}

HRESULT WebResourceRequestedArgs::get_ResourceContext(COREWEBVIEW2_WEB_RESOURCE_CONTEXT* context) {
  if (!context) return E_POINTER;
  *context = context_;
  return S_OK;
}

std::string readToEnd(IStream* stream) {
  std::string bytes;
  if (!stream) return bytes;
  char buf[64 * 1024];
  for (;;) {
    ULONG n = 0;
    HRESULT hr = stream->Read(buf, sizeof buf, &n);
    bytes.append(buf, n);
    // A short read returns S_FALSE, which is not a failure, so the loop reads again until a read
    // yields 0 bytes.
    if (FAILED(hr) || n == 0) break;
  }
  return bytes;
}

}  // namespace tv::desktop::testing::stand_in
