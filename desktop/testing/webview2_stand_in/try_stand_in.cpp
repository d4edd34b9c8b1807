// Drives the WebView2 stand-in the way the app does, through webview's own
// loader (which reads the EdgeUpdate registry value, loads the DLL, calls it
// and frees it at once), and checks what the stand-in does and records.
//
// Under wine, with TARVENHOLD_STAND_IN_DIR naming the stand-in's folder:
//   reg add 'HKLM\SOFTWARE\Microsoft\EdgeUpdate\ClientState\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}'
//       /v EBWebView /d 'C:\stand-in\120.0.2210.91' /reg:32 /f
//   (the DLL in C:\stand-in\120.0.2210.91\EBWebView\x64\)
//   wine webview2_stand_in_try.exe
// With TARVENHOLD_STAND_IN_FAIL=environment or =controller it checks that
// failure instead. Exit code 0 when every check held.
#include <objbase.h>
#include <shlwapi.h>
#include <windows.h>

#include <WebView2.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "webview/detail/platform/windows/webview2/loader.hh"

namespace {

using Json = nlohmann::json;

// Counts failed checks; main exits with 1 when any check failed.
int failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

// Takes ownership of a CoTaskMemAlloc'd out-parameter string: it copies the text and frees the
// memory, so callers can compare the result inline.
std::wstring taken(LPWSTR text) {
  std::wstring out = text ? text : L"";
  CoTaskMemFree(text);
  return out;
}

std::wstring environmentVariable(const wchar_t* name) {
  wchar_t buf[1024];
  DWORD n = GetEnvironmentVariableW(name, buf, 1024);
  // A result of 1024 or more is the size needed, meaning the value didn't fit; that case, like an
  // unset variable, gives the empty string.
  return n > 0 && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

// A handler object of interface I whose Invoke calls a function.
template <typename I, typename Method>
class Callback;

// Specialises on the pointer-to-member type of I::Invoke, so A is deduced as the handler's
// parameter list.
template <typename I, typename C, typename... A>
class Callback<I, HRESULT (STDMETHODCALLTYPE C::*)(A...)> final : public I {
 public:
  explicit Callback(std::function<HRESULT(A...)> fn) : fn_(std::move(fn)) {}
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Answers only IUnknown; a query for the handler's own interface gets E_NOINTERFACE.
    if (!IsEqualIID(riid, IID_IUnknown)) return E_NOINTERFACE;
    *out = this;
    AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return fn_(args...); }

 private:
  // Starts at 1 because the reference from new belongs to whoever callback() returns the object
  // to.
  ULONG refs_ = 1;
  std::function<HRESULT(A...)> fn_;
};

template <typename I, typename F>
I* callback(F&& fn) {
  // decltype(&I::Invoke) picks the partial specialisation above; the caller holds the single
  // initial reference.
  return new Callback<I, decltype(&I::Invoke)>(std::forward<F>(fn));
}

// Runs the thread's message loop until done() or ms pass.
bool pumpUntil(const std::function<bool()>& done, DWORD ms) {
  // The deadline is fixed before the first pass, so time spent dispatching messages counts against
  // ms.
  ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    // done() is checked after each batch of messages, so a completion dispatched in that batch is
    // seen at once.
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    // Sleeps for up to 20 ms or until a message arrives, so the loop neither spins nor waits long
    // on a posted completion.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
}

class StandIn {
 public:
  explicit StandIn(std::wstring folder) : folder_(std::move(folder)) {}

  // Starts from an empty log and no commands.
  void clear() {
    // Leftover events from an earlier run could satisfy expect() falsely.
    DeleteFileW((folder_ + L"\\events.jsonl").c_str());
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder_ + L"\\commands\\*").c_str(), &data);
    // Without a commands folder there is nothing to delete.
    if (find == INVALID_HANDLE_VALUE) return;
    do {
      // Only files are deleted; the . and .. entries and any subfolder are skipped.
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW((folder_ + L"\\commands\\" + data.cFileName).c_str());
      }
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }

  // As the test does: written under .tmp, then renamed.
  void command(const std::wstring& name, const Json& body) {
    std::wstring tmp = folder_ + L"\\commands\\" + name + L".tmp";
    // The .json name only appears at the rename, after the text is complete and the handle is
    // closed.
    HANDLE file = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string text = body.dump();
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
    // MOVEFILE_REPLACE_EXISTING lets a command name be reused while an earlier one is still
    // waiting.
    MoveFileExW(tmp.c_str(), (folder_ + L"\\commands\\" + name + L".json").c_str(), MOVEFILE_REPLACE_EXISTING);
  }

  // The log as written, shared as the stand-in shares it.
  std::string read() const {
    std::string text;
    HANDLE file = CreateFileW((folder_ + L"\\events.jsonl").c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(file, buf, sizeof buf, &n, nullptr) && n > 0) text.append(buf, n);
    CloseHandle(file);
    return text;
  }

  std::vector<Json> events() const {
    std::vector<Json> out;
    std::string text = read();
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      // The last argument, false, makes a bad line parse to a discarded value instead of throwing;
      // a final line without its newline is skipped.
      out.push_back(Json::parse(text.substr(start, end - start), nullptr, false));
    }
    return out;
  }

  // Whether a logged event has every field of want, with equal values.
  bool logged(const Json& want) const {
    for (const auto& e : events()) {
      bool all = e.is_object();
      // A subset match: the event may carry more fields than want, and a line that isn't an object
      // never matches.
      for (const auto& [key, value] : want.items()) all = all && e.contains(key) && e[key] == value;
      if (all) return true;
    }
    return false;
  }

  void expect(const Json& want) { check(logged(want), "logged " + want.dump()); }

  void printLog() const {
    std::printf("--- events.jsonl\n%s", read().c_str());
  }

 private:
  std::wstring folder_;
};

HWND makeWindow() {
  // The first member is cbSize; the rest are zero.
  WNDCLASSEXW wc{sizeof(wc)};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"StandInTry";
  RegisterClassExW(&wc);
  // Never shown; it only gives the controller a parent HWND.
  return CreateWindowExW(0, L"StandInTry", L"stand-in try", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, nullptr, nullptr,
                         wc.hInstance, nullptr);
}

constexpr wchar_t kOrigin[] = L"https://app.example.invalid/";

}  // namespace

int main() {
  std::wstring folder = environmentVariable(L"TARVENHOLD_STAND_IN_DIR");
  if (folder.empty()) {
    std::fprintf(stderr, "set TARVENHOLD_STAND_IN_DIR to the stand-in's folder\n");
    return 2;
  }
  std::wstring failStep = environmentVariable(L"TARVENHOLD_STAND_IN_FAIL");
  StandIn standIn(folder);
  standIn.clear();

  webview::detail::mswebview2::loader loader;
  LPWSTR version = nullptr;
  HRESULT hr = loader.get_available_browser_version_string(nullptr, &version);
  // The loader's text has no terminating null: only its length is known to be readable.
  check(SUCCEEDED(hr) && version && std::wcsncmp(version, L"120.0.2210.91", 13) == 0,
        "the loader finds the runtime 120.0.2210.91");
  CoTaskMemFree(version);

  // S_FALSE means "not called yet"; the handler overwrites it with whatever result the environment
  // reports.
  HRESULT envResult = S_FALSE;
  ICoreWebView2Environment* env = nullptr;
  // One handler is passed to both calls below, and it is released only after the second completes.
  auto* envDone = callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>(
      [&](HRESULT result, ICoreWebView2Environment* created) {
        envResult = result;
        env = created;
        if (env) env->AddRef();
        return S_OK;
      });

  // Before CoInitializeEx: refused at once, and no completion follows.
  hr = loader.create_environment_with_options(nullptr, L"C:\\try-data", nullptr, envDone);
  // This thread has no COM apartment yet, so the check expects an immediate refusal.
  check(hr == RPC_E_CHANGED_MODE, "without COM the call answers RPC_E_CHANGED_MODE");
  // Pumps for 200 ms with nothing to wait for, giving a stray completion time to arrive.
  pumpUntil([] { return false; }, 200);
  check(envResult == S_FALSE, "and calls no handler");

  // From here on, the main thread is an STA, which the second environment request needs.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HWND window = makeWindow();
  check(window != nullptr, "a window");

  hr = loader.create_environment_with_options(nullptr, L"C:\\try-data", nullptr, envDone);
  check(hr == S_OK, "in an STA the call answers S_OK");
  check(envResult == S_FALSE, "the completion is not called inside the call");
  check(pumpUntil([&] { return envResult != S_FALSE; }, 5000), "the completion comes through the message loop");
  envDone->Release();
  standIn.expect({{"event", "environment"}, {"apartment", "none"}, {"result", "0x80010106"}});
  // The first STA of a process is its main STA.
  standIn.expect({{"event", "environment"}, {"apartment", "mainsta"}, {"result", "0x00000000"},
                  {"userDataFolder", "C:\\try-data"}});
  // Failing the environment step ends the run, since everything after it needs an environment.
  if (failStep == L"environment") {
    check(envResult == E_FAIL && !env, "asked to fail: E_FAIL and no environment");
    standIn.expect({{"event", "environment"}, {"completion", "0x80004005"}});
    standIn.printLog();
    return failures == 0 ? 0 : 1;
  }
  // An S_OK completion must also hand over an environment, which the handler has AddRef'd.
  check(envResult == S_OK && env, "an environment");
  if (!env) return 1;

  HRESULT controllerResult = S_FALSE;
  ICoreWebView2Controller* controller = nullptr;
  auto* controllerDone = callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler>(
      [&](HRESULT result, ICoreWebView2Controller* created) {
        controllerResult = result;
        controller = created;
        if (controller) controller->AddRef();
        return S_OK;
      });

  // From a thread in the multi-threaded apartment: refused.
  std::thread([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    hr = env->CreateCoreWebView2Controller(window, controllerDone);
    CoUninitialize();
  }).join();
  check(hr == RPC_E_CHANGED_MODE, "a controller asked for from an MTA thread: RPC_E_CHANGED_MODE");

  hr = env->CreateCoreWebView2Controller(window, controllerDone);
  // controllerResult is still S_FALSE, which also shows that the refused MTA request above called
  // no completion.
  check(hr == S_OK && controllerResult == S_FALSE, "a controller asked for: S_OK, completion not yet called");
  check(pumpUntil([&] { return controllerResult != S_FALSE; }, 5000), "the controller's completion comes");
  controllerDone->Release();
  // The refused request is logged with its apartment, as well as the later accepted one.
  standIn.expect({{"event", "controller"}, {"apartment", "mta"}, {"result", "0x80010106"}});
  standIn.expect({{"event", "controller"}, {"apartment", "mainsta"}, {"result", "0x00000000"}});
  if (failStep == L"controller") {
    check(controllerResult == E_FAIL && !controller, "asked to fail: E_FAIL and no controller");
    standIn.printLog();
    return failures == 0 ? 0 : 1;
  }
  check(controllerResult == S_OK && controller, "a controller");
  if (!controller) return 1;

  ICoreWebView2* view = nullptr;
  controller->get_CoreWebView2(&view);
  check(view != nullptr, "the controller's web view");
  if (!view) return 1;
  ICoreWebView2_2* view2 = nullptr;
  // If the runtime lacks ICoreWebView2_2, view2 stays null and viewEnv with it, so the check fails
  // instead of crashing.
  view->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(&view2));
  ICoreWebView2Environment* viewEnv = nullptr;
  if (view2) view2->get_Environment(&viewEnv);
  check(viewEnv == env, "ICoreWebView2_2::get_Environment gives the environment");

  ICoreWebView2Settings* settings = nullptr;
  view->get_Settings(&settings);
  BOOL value = FALSE;
  // Checks one untouched property against the TRUE default.
  settings->get_IsStatusBarEnabled(&value);
  check(value == TRUE, "settings start TRUE");
  settings->put_AreDevToolsEnabled(FALSE);
  settings->get_AreDevToolsEnabled(&value);
  check(value == FALSE, "a setting keeps what was put");
  // These are logged as bounds and visible events, which are checked at the end.
  controller->put_Bounds(RECT{0, 0, 640, 480});
  controller->put_IsVisible(TRUE);

  // The app's page, served from memory; anything else is not ours to load.
  view->AddWebResourceRequestedFilter((std::wstring(kOrigin) + L"*").c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
  EventRegistrationToken token;
  view->add_WebResourceRequested(
      callback<ICoreWebView2WebResourceRequestedEventHandler>([&](ICoreWebView2*,
                                                                  ICoreWebView2WebResourceRequestedEventArgs* args) {
        ICoreWebView2WebResourceRequest* request = nullptr;
        args->get_Request(&request);
        LPWSTR uri = nullptr;
        request->get_Uri(&uri);
        request->Release();
        // Only the page itself is served; any other matching URI, such as missing.js later, is
        // left without a response.
        if (taken(uri) != kOrigin) return S_OK;
        // SHCreateMemStream copies the 5 bytes into a new stream; this reference is released once
        // the response exists, and the log expects the body as base64 aGVsbG8=.
        IStream* body = SHCreateMemStream(reinterpret_cast<const BYTE*>("hello"), 5);
        ICoreWebView2WebResourceResponse* response = nullptr;
        env->CreateWebResourceResponse(body, 200, L"OK", L"Content-Type: text/html", &response);
        body->Release();
        args->put_Response(response);
        response->Release();
        return S_OK;
      }),
      &token);
  int starting = 0;
  view->add_NavigationStarting(
      callback<ICoreWebView2NavigationStartingEventHandler>([&](ICoreWebView2*,
                                                                ICoreWebView2NavigationStartingEventArgs* args) {
        ++starting;
        LPWSTR uri = nullptr;
        args->get_Uri(&uri);
        std::wstring address = taken(uri);
        // Cancelling anything off the origin is what refuses the 02-away navigation later.
        if (!address.starts_with(kOrigin)) args->put_Cancel(TRUE);
        return S_OK;
      }),
      &token);
  int completed = 0;
  BOOL success = FALSE;
  view->add_NavigationCompleted(
      callback<ICoreWebView2NavigationCompletedEventHandler>([&](ICoreWebView2*,
                                                                 ICoreWebView2NavigationCompletedEventArgs* args) {
        ++completed;
        args->get_IsSuccess(&success);
        return S_OK;
      }),
      &token);
  std::vector<std::wstring> messages;
  view->add_WebMessageReceived(
      callback<ICoreWebView2WebMessageReceivedEventHandler>([&](ICoreWebView2* sender,
                                                                ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR text = nullptr;
        if (SUCCEEDED(args->TryGetWebMessageAsString(&text))) {
          messages.push_back(taken(text));
          // Echoes each message back as JSON, which is expected in the log as a postWebMessage of
          // kind json.
          sender->PostWebMessageAsJson((L"{\"echo\":\"" + messages.back() + L"\"}").c_str());
        }
        return S_OK;
      }),
      &token);
  // A handler removed again is not called.
  int removedCalls = 0;
  // removed gets its own token, so remove_NavigationCompleted drops only this handler and not the
  // one counting completions.
  EventRegistrationToken removed;
  view->add_NavigationCompleted(callback<ICoreWebView2NavigationCompletedEventHandler>(
                                    [&](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) {
                                      ++removedCalls;
                                      return S_OK;
                                    }),
                                &removed);
  view->remove_NavigationCompleted(removed);

  // Before the page exists: lost.
  view->ExecuteScript(L"early()", nullptr);
  view->PostWebMessageAsJson(L"{\"early\":true}");
  // Checked right away, unlike the early calls above, which are checked from the log.
  check(view->PostWebMessageAsJson(L"{not json") == E_INVALIDARG, "PostWebMessageAsJson refuses text that isn't JSON");

  hr = view->Navigate(kOrigin);
  // starting == 0 shows that NavigationStarting is not raised synchronously from inside Navigate.
  check(hr == S_OK && starting == 0, "Navigate answers S_OK and raises nothing inside the call");
  check(pumpUntil([&] { return completed > 0; }, 5000) && success, "the page loads");
  // Checked after completed > 0, so the removed handler had the same chance to run as the counting
  // one.
  check(removedCalls == 0, "a removed handler is not called");
  LPWSTR source = nullptr;
  view->get_Source(&source);
  check(taken(source) == kOrigin, "Source is the page");

  HRESULT scriptResult = S_FALSE;
  std::wstring scriptJson;
  // Sent after the page loaded, so this script isn't dropped; its result is the JSON text null.
  view->ExecuteScript(L"late()", callback<ICoreWebView2ExecuteScriptCompletedHandler>([&](HRESULT r, LPCWSTR json) {
                        scriptResult = r;
                        scriptJson = json ? json : L"";
                        return S_OK;
                      }));
  check(pumpUntil([&] { return scriptResult != S_FALSE; }, 2000) && scriptJson == L"null",
        "ExecuteScript completes with S_OK and null");

  // What the page does, as the test scripts it.
  standIn.command(L"01-message", {{"op", "webMessage"}, {"message", "ping"}});
  check(pumpUntil([&] { return !messages.empty(); }, 5000) && messages[0] == L"ping",
        "a webMessage command reaches WebMessageReceived");
  // Taken in one round and run in name order: the navigation away is
  // refused, the one right after it loads.
  standIn.command(L"02-away", {{"op", "navigate"}, {"uri", "https://elsewhere.invalid/"}});
  // missing.js passes the filter but isn't served, so it is expected in the log with served false.
  standIn.command(L"03-fetch", {{"op", "fetch"}, {"uri", "https://app.example.invalid/missing.js"}});
  // An unknown op: only a command event naming its file is expected for it.
  standIn.command(L"04-bad", {{"op", "nope"}});
  standIn.command(L"05-home", {{"op", "navigate"}, {"uri", "https://app.example.invalid/"}});
  // Two completions in all, from the first load and from 05-home; the cancelled 02-away adds none.
  check(pumpUntil([&] { return completed == 2; }, 5000) && success, "the commands ran and the page loaded again");
  // Three NavigationStarting events: the first load, 02-away and 05-home.
  check(starting == 3, "the navigation away was raised too");
  view->get_Source(&source);
  check(taken(source) == kOrigin, "Source is the page");

  // From here only the log is checked; each expect is met by any one line that carries those
  // fields.
  standIn.expect({{"event", "setting"}, {"name", "AreDevToolsEnabled"}, {"value", false}});
  standIn.expect({{"event", "bounds"}, {"left", 0}, {"top", 0}, {"right", 640}, {"bottom", 480}});
  standIn.expect({{"event", "visible"}, {"value", true}});
  standIn.expect({{"event", "filter"}, {"uri", "https://app.example.invalid/*"}, {"context", 0}});
  standIn.expect({{"event", "executeScript"}, {"script", "early()"}, {"dropped", true}});
  standIn.expect({{"event", "postWebMessage"}, {"value", "{\"early\":true}"}, {"dropped", true}});
  standIn.expect({{"event", "navigate"}, {"uri", "https://app.example.invalid/"}});
  standIn.expect({{"event", "navigationStarting"}, {"uri", "https://app.example.invalid/"}, {"cancel", false}});
  standIn.expect({{"event", "resource"},
                  {"uri", "https://app.example.invalid/"},
                  {"served", true},
                  {"status", 200},
                  {"reason", "OK"},
                  {"headers", "Content-Type: text/html"},
                  {"bodyBase64", "aGVsbG8="}});
  standIn.expect({{"event", "navigationCompleted"}, {"uri", "https://app.example.invalid/"}, {"success", true}});
  standIn.expect({{"event", "executeScript"}, {"script", "late()"}, {"dropped", false}});
  standIn.expect({{"event", "webMessage"}, {"message", "ping"}, {"source", "https://app.example.invalid/"}});
  standIn.expect({{"event", "postWebMessage"}, {"kind", "json"}, {"value", "{\"echo\":\"ping\"}"}, {"dropped", false}});
  standIn.expect({{"event", "navigationStarting"},
                  {"uri", "https://elsewhere.invalid/"},
                  {"userInitiated", true},
                  {"cancel", true}});
  standIn.expect({{"event", "resource"},
                  {"uri", "https://app.example.invalid/missing.js"},
                  {"context", 6},
                  {"served", false}});
  standIn.expect({{"event", "command"}, {"name", "04-bad.json"}});
  standIn.expect({{"event", "navigationCompleted"}, {"uri", "https://app.example.invalid/"}, {"navigationId", 3}});

  controller->Close();
  standIn.printLog();
  return failures == 0 ? 0 : 1;
}
