#include "platform/fs.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "platform/random.h"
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

Result<void> writeAll(HANDLE h, std::string_view bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return fail(winError("write", path, GetLastError()));
    done += n;
  }
  return {};
}

bool missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

// Sets the attributes of the entry itself: a reparse point is opened as such,
// so a link's target never changes.
bool setAttributes(const fs::path& path, DWORD attrs) {
  Handle h(CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return false;
  // Only the attributes SetFileAttributesW documents as settable.
  constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                              FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  FILE_BASIC_INFO info{};  // zero times are left as they are
  info.FileAttributes = (attrs & kSettable) ? (attrs & kSettable) : FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(h.get(), FileBasicInfo, &info, sizeof info);
}

// Deletes one entry and, for a real folder, what is inside; keeps the first
// failure. A reparse point (junction, symbolic link, mount point) is deleted
// itself and never entered.
void removeEntry(const fs::path& path, DWORD attrs, std::optional<Error>& first) {
  auto keep = [&](std::string_view step, DWORD err) {
    if (!missing(err) && !first) first = winError(step, path, err);
  };
  bool folder = attrs & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    std::vector<std::pair<fs::path, DWORD>> children;
    WIN32_FIND_DATAW fd{};
    HANDLE find = FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) {
      keep("listing", GetLastError());
    } else {
      do {
        std::wstring_view name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        children.emplace_back(path / fd.cFileName, fd.dwFileAttributes);
      } while (FindNextFileW(find, &fd));
      FindClose(find);
    }
    for (const auto& [child, childAttrs] : children) removeEntry(child, childAttrs, first);
  }
  // A read-only entry refuses deletion (robocopy keeps the attribute, so an
  // interrupted backup leaves such files): the attribute goes first, and comes
  // back when the entry stays anyway.
  bool cleared = (attrs & FILE_ATTRIBUTE_READONLY) && setAttributes(path, attrs & ~FILE_ATTRIBUTE_READONLY);
  // RemoveDirectoryW on a junction or a folder link removes the link only;
  // DeleteFileW on a file link deletes the link, not its target.
  BOOL ok = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!ok) {
    DWORD err = GetLastError();
    if (cleared) setAttributes(path, attrs);
    keep("deleting", err);
  }
}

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
  TV_CHECK(writeAll(h.get(), bytes, path));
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

Result<void> writeFileReplacing(const fs::path& path, std::string_view bytes, int) {
  fs::path fresh = TV_TRY(freshName(path));
  auto written = [&]() -> Result<void> {
    // A new file, never one that exists: it takes the folder's inherited rights.
    Handle h(CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(winError("creating", fresh, GetLastError()));
    TV_CHECK(writeAll(h.get(), bytes, fresh));
    if (!FlushFileBuffers(h.get())) return fail(winError("sync", fresh, GetLastError()));
    return {};
  }();
  if (written) {
    // A read-only file in the way would refuse the rename; it is being replaced anyway.
    DWORD attrs = GetFileAttributesW(path.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) &&
        !(attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
      DWORD rest = attrs & ~FILE_ATTRIBUTE_READONLY;
      SetFileAttributesW(path.c_str(), rest ? rest : FILE_ATTRIBUTE_NORMAL);
    }
    written = replaceFile(fresh, path);
  }
  if (!written) DeleteFileW(fresh.c_str());
  return written;
}

Result<void> removeTree(const fs::path& path) {
  DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    if (missing(err)) return {};
    return fail(winError("deleting", path, err));
  }
  std::optional<Error> first;
  removeEntry(path, attrs, first);
  if (first) return fail(*first);
  return {};
}

}  // namespace tv::platform
