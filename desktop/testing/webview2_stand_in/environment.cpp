/*
 * Checks each controller request against the environment's thread and apartment, records the
 * outcome, and finishes it through the dispatcher instead of inside the call. Argument and
 * threading errors are returned at once with no completion. A requested failure returns S_OK and
 * then completes with E_FAIL and no controller.
 */
#include "environment.h"

#include "apartment.h"
#include "controller.h"
#include "dispatcher.h"
#include "resources.h"
#include "test_side.h"
#include "text.h"

namespace tv::desktop::testing::stand_in {

HRESULT Environment::CreateCoreWebView2Controller(HWND parent,
                                                  ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) {
  Apartment apartment = callingApartment();
  HRESULT result = S_OK;
  // Checks run in order, and the first failure wins: a multithreaded caller on the wrong thread
  // gets RPC_E_CHANGED_MODE, not RPC_E_WRONG_THREAD.
  if (!apartment.singleThreaded) {
    result = RPC_E_CHANGED_MODE;
  } else if (GetCurrentThreadId() != thread_) {
    result = RPC_E_WRONG_THREAD;
  } else if (!handler) {
    result = E_POINTER;
  }
  bool fail = SUCCEEDED(result) && failureRequested(L"controller");
  Fields fields{{"apartment", apartment.name}, {"result", hresultText(result)}};
  if (SUCCEEDED(result)) fields["completion"] = hresultText(fail ? E_FAIL : S_OK);
  record("controller", fields);
  if (FAILED(result)) return result;

  // References held by the lambda keep the handler and the environment alive until the posted task
  // has run.
  Ref<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler> done(handler);
  Ref<ICoreWebView2Environment> self(this);
  HWND dispatcher = dispatcher_;
  bool posted = post(dispatcher_, [done, self, parent, dispatcher, fail] {
    if (fail) {
      done->Invoke(E_FAIL, nullptr);
      return;
    }
    auto controller = make<Controller>(self, parent, dispatcher);
    done->Invoke(S_OK, controller.get());
  });
  // E_UNEXPECTED means the dispatcher window was gone, so the handler will never be called.
  return posted ? S_OK : E_UNEXPECTED;
}

HRESULT Environment::CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                               ICoreWebView2WebResourceResponse** response) {
  if (!response) return E_POINTER;
  // A null reason or header text becomes an empty string.
  return make<Response>(content, status, reason ? reason : L"", headers ? headers : L"").copyTo(response);
}

}  // namespace tv::desktop::testing::stand_in
