// The DLL's exports, as the WebView2 loader calls them: it loads the DLL,
// calls CreateWebViewEnvironmentWithOptionsInternal and frees the DLL as
// soon as the call returns, so the first thing the call does is pin the
// DLL for the life of the process: its completions and windows outlive it.
#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <thread>

#include "apartment.h"
#include "commands.h"
#include "com.h"
#include "dispatcher.h"
#include "environment.h"
#include "test_side.h"
#include "text.h"

#include "platform/windows/text.h"

using namespace tv::desktop::testing::stand_in;

extern "C" HRESULT STDMETHODCALLTYPE CreateWebViewEnvironmentWithOptionsInternal(
    bool checkRunningInstance, int runtimeType, PCWSTR userDataFolder, IUnknown* environmentOptions,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                     reinterpret_cast<LPCWSTR>(&CreateWebViewEnvironmentWithOptionsInternal), &self);

  Apartment apartment = callingApartment();
  HRESULT result = !apartment.singleThreaded ? RPC_E_CHANGED_MODE : !handler ? E_POINTER : S_OK;
  bool fail = SUCCEEDED(result) && failureRequested(L"environment");
  Fields fields{{"apartment", apartment.name},
                {"result", hresultText(result)},
                {"userDataFolder", userDataFolder ? Fields(tv::platform::narrow(userDataFolder)) : Fields()},
                {"checkRunningInstance", checkRunningInstance},
                {"runtimeType", runtimeType},
                {"options", environmentOptions != nullptr}};
  if (SUCCEEDED(result)) fields["completion"] = hresultText(fail ? E_FAIL : S_OK);
  record("environment", fields);
  if (FAILED(result)) return result;

  HWND dispatcher = threadDispatcher();
  startCommandPoller();
  Ref<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> done(handler);
  Ref<ICoreWebView2Environment> environment;
  if (!fail) environment = make<Environment>(dispatcher);
  HRESULT completion = fail ? E_FAIL : S_OK;
  auto complete = [done, environment, completion] { done->Invoke(completion, environment.get()); };
  // The real runtime takes a while to start its browser process: the app's
  // loop runs meanwhile.
  if (DWORD delay = startDelayMs()) {
    std::thread([dispatcher, delay, complete] {
      Sleep(delay);
      post(dispatcher, complete);
    }).detach();
    return S_OK;
  }
  return post(dispatcher, complete) ? S_OK : E_UNEXPECTED;
}

// Pinned: never unloads.
STDAPI DllCanUnloadNow() { return S_FALSE; }
