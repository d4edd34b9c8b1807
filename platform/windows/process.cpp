#include "platform/process.h"

#include <windows.h>

#include <memory>
#include <thread>

#include "base/paths.h"
#include "platform/windows/text.h"

namespace tv::platform {

namespace {

class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  void reset(HANDLE h = nullptr) {
    if (h_) CloseHandle(h_);
    h_ = h == INVALID_HANDLE_VALUE ? nullptr : h;
  }

 private:
  HANDLE h_;
};

// Set by the context's end; shared with its callback, which may run after
// runProcess has returned.
struct Wake {
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

Error startError(const std::filesystem::path& program, DWORD err) {
  return Error("starting " + pathToUtf8(program) + ": " + systemMessage(err));
}

}  // namespace

ProcessResult runProcess(const Context& ctx, const std::filesystem::path& program,
                         const std::vector<std::string>& args) {
  ProcessResult res;
  if (auto e = ctx.err()) {
    res.err = Error::wrap("not started", *e);
    return res;
  }

  // The child inherits exactly two handles: the pipe's writing end and NUL.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) {
    res.err = startError(program, GetLastError());
    return res;
  }
  Handle outR(r), outW(w);
  SetHandleInformation(outR.get(), HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  auto wake = std::make_shared<Wake>();
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!nul.get() || !wake->event.get() || !job.get()) {
    res.err = startError(program, GetLastError());
    return res;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    res.err = startError(program, GetLastError());
    return res;
  }

  HANDLE inherited[2] = {outW.get(), nul.get()};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::unique_ptr<char[]> listMem(new char[size]);
  auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listMem.get());
  if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    res.err = startError(program, GetLastError());
    return res;
  }
  std::unique_ptr<_PROC_THREAD_ATTRIBUTE_LIST, decltype(&DeleteProcThreadAttributeList)> listGuard(
      list, &DeleteProcThreadAttributeList);
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    res.err = startError(program, GetLastError());
    return res;
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  si.StartupInfo.wShowWindow = SW_HIDE;
  si.StartupInfo.hStdInput = nul.get();
  si.StartupInfo.hStdOutput = outW.get();
  si.StartupInfo.hStdError = outW.get();
  si.lpAttributeList = list;

  std::wstring exe = program.wstring();
  std::wstring cmd = widen(windowsCommandLine(pathToUtf8(program), args));
  // A name without a folder is looked up on the search path; a path is used as given.
  const wchar_t* app = program.has_parent_path() ? exe.c_str() : nullptr;

  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!CreateProcessW(app, cmd.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo, &pi)) {
    res.err = startError(program, GetLastError());
    return res;
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  // In the job before it runs a single instruction, so nothing it starts escapes.
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    DWORD err = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    res.err = startError(program, err);
    return res;
  }
  ResumeThread(thread.get());
  thread.reset();
  outW.reset();
  nul.reset();

  // The output is read on a thread of its own: a read blocks, and something
  // the program started may hold the pipe open after the program has exited.
  std::thread reader([&res, h = outR.get()] {
    char buf[64 * 1024];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) res.output.append(buf, n);
  });

  uint64_t reg = ctx.onDone([wake] { SetEvent(wake->event.get()); });
  HANDLE waits[2] = {process.get(), wake->event.get()};
  bool killed = WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
  ctx.removeOnDone(reg);
  // Ends the program if the context ended, and whatever it left running in
  // any case; the pipe's last writers go with them, which ends the reader.
  TerminateJobObject(job.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);
  reader.join();

  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  if (killed) {
    auto why = ctx.err();
    res.err = Error::wrap("killed", why ? *why : canceledError());
  } else if (code != 0) {
    res.err = Error("exit status " + std::to_string(code)).withCode(static_cast<long>(code));
  }
  return res;
}

}  // namespace tv::platform
