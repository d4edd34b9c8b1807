#include "platform/scheduled_task.h"

#include <windows.h>
#include <taskschd.h>

#include "base/format.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace {

template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p) p->Release();
  }
  T** out() { return &p; }
  T* operator->() const { return p; }
};

struct Bstr {
  BSTR s;
  explicit Bstr(const std::wstring& w) : s(SysAllocString(w.c_str())) {}
  ~Bstr() { SysFreeString(s); }
};

Error comError(std::string_view step, HRESULT hr) {
  return Error(std::string(step) + ": " + systemMessage(static_cast<DWORD>(hr)));
}

}  // namespace

Result<bool> deleteScheduledTask(std::string_view name) {
  HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  bool uninit = SUCCEEDED(init);
  auto result = [&]() -> Result<bool> {
    Com<ITaskService> service;
    HRESULT hr = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                                  reinterpret_cast<void**>(service.out()));
    if (FAILED(hr)) return fail(comError("opening the task scheduler", hr));
    VARIANT none{};
    VariantInit(&none);
    hr = service->Connect(none, none, none, none);
    if (FAILED(hr)) return fail(comError("connecting to the task scheduler", hr));
    Com<ITaskFolder> root;
    Bstr rootPath(L"\\");
    hr = service->GetFolder(rootPath.s, root.out());
    if (FAILED(hr)) return fail(comError("opening the task scheduler's folder", hr));
    Bstr task(widen(name));
    hr = root->DeleteTask(task.s, 0);
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) || hr == HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)) return false;
    if (FAILED(hr)) return fail(comError(sprintf("deleting the scheduled task \"%s\"", std::string(name)), hr));
    return true;
  }();
  if (uninit) CoUninitialize();
  return result;
}

}  // namespace tv::platform
