#include "platform/fs.h"

#include <windows.h>

#include "base/paths.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

Error winError(std::string_view op, const fs::path& p, DWORD err) {
  ErrorKind kind = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound
                  : err == ERROR_ACCESS_DENIED                                 ? ErrorKind::PermissionDenied
                                                                               : ErrorKind::Other;
  return Error(std::string(op) + " " + pathToUtf8(p) + ": " + systemMessage(err), kind);
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  Handle h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(winError("open", path, GetLastError()));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) return fail(winError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> writeFileSynced(const fs::path& path, std::string_view bytes, int) {
  Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(winError("open", path, GetLastError()));
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    if (!WriteFile(h.get(), bytes.data() + done, chunk, &n, nullptr)) {
      return fail(winError("write", path, GetLastError()));
    }
    done += n;
  }
  if (!FlushFileBuffers(h.get())) return fail(winError("sync", path, GetLastError()));
  return {};
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    return fail(Error("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + systemMessage(err)));
  }
  return {};
}

Result<void> makeDirs(const fs::path& path, int) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return fail(Error("mkdir " + pathToUtf8(path) + ": " + ec.message()));
  return {};
}

}  // namespace tv::platform
