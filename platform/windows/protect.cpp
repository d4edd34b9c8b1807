#include "platform/protect.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/paths.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// The protected folder: owned by Administrators, full access for the local
// system account and Administrators, inherited by files and folders inside,
// nothing inherited from the parent.
constexpr const wchar_t* kProtected = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// What a folder and a file inside it get when it is reset: the same owner,
// and exactly the entries they inherit from the protected folder.
constexpr const wchar_t* kInsideFolder = L"O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)";
constexpr const wchar_t* kInsideFile = L"O:BAD:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};
using Descriptor = std::unique_ptr<void, LocalFreer>;

Result<Descriptor> descriptor(const wchar_t* text) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text, SDDL_REVISION_1, &raw, nullptr)) {
    return fail(Error("security descriptor: " + systemMessage(GetLastError())));
  }
  return Descriptor(raw);
}

// Taking the owner of what someone else made needs these privileges, which
// Administrators and the local system account hold but may not have enabled.
void enableOwnershipPrivileges() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  for (const wchar_t* name : {SE_TAKE_OWNERSHIP_NAME, SE_RESTORE_NAME}) {
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid)) {
      AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
    }
  }
  CloseHandle(token);
}

// Sets owner and access list of one entry through a handle, without
// following it when it is a link and without the automatic walk over what is
// inside that the higher-level calls do.
Result<void> setDescriptor(const fs::path& path, PSECURITY_DESCRIPTOR sd) {
  HANDLE h = CreateFileW(path.c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(Error("protecting " + pathToUtf8(path) + ": " + systemMessage(GetLastError())));
  BOOL ok = SetKernelObjectSecurity(h, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, sd);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(Error("protecting " + pathToUtf8(path) + ": " + systemMessage(err)));
  return {};
}

// Resets everything inside a folder that already existed: someone else may
// have made it or put things in it. Links are reset themselves, never entered.
void resetInside(const fs::path& dir, PSECURITY_DESCRIPTOR folder, PSECURITY_DESCRIPTOR file,
                 std::optional<Error>& first) {
  std::vector<std::pair<fs::path, DWORD>> entries;
  WIN32_FIND_DATAW fd{};
  HANDLE find = FindFirstFileExW((dir / L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return;
  do {
    std::wstring_view name = fd.cFileName;
    if (name != L"." && name != L"..") entries.emplace_back(dir / fd.cFileName, fd.dwFileAttributes);
  } while (FindNextFileW(find, &fd));
  FindClose(find);
  for (const auto& [path, attrs] : entries) {
    bool isFolder = attrs & FILE_ATTRIBUTE_DIRECTORY;
    if (auto r = setDescriptor(path, isFolder ? folder : file); !r && !first) first = r.error();
    if (isFolder && !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) resetInside(path, folder, file, first);
  }
}

// Makes the folder with its protection; false when something was there already.
Result<bool> makeProtected(const fs::path& dir, PSECURITY_DESCRIPTOR sd) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  if (CreateDirectoryW(dir.c_str(), &sa)) return true;
  DWORD err = GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return fail(Error("mkdir " + pathToUtf8(dir) + ": " + systemMessage(err)));
  return false;
}

}  // namespace

Result<void> protectDir(const fs::path& dir) {
  auto sd = TV_TRY(descriptor(kProtected));
  auto insideFolder = TV_TRY(descriptor(kInsideFolder));
  auto insideFile = TV_TRY(descriptor(kInsideFile));
  enableOwnershipPrivileges();

  // Missing parents are made protected too, so that no folder of ours is ever
  // open to others, not even for a moment.
  std::vector<fs::path> missingParents;
  for (fs::path p = dir.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path()) {
    if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missingParents.push_back(p);
  }
  for (auto it = missingParents.rbegin(); it != missingParents.rend(); ++it) TV_CHECK(makeProtected(*it, sd.get()));

  if (TV_TRY(makeProtected(dir, sd.get()))) return {};
  DWORD attrs = GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
    return fail(Error("mkdir " + pathToUtf8(dir) + ": not a directory"));
  }
  if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A junction or link in the folder's place would send every file
    // elsewhere: the link goes (never what it points at) and a folder of our
    // own takes its place.
    if (!RemoveDirectoryW(dir.c_str())) {
      return fail(Error("removing the link " + pathToUtf8(dir) + ": " + systemMessage(GetLastError())));
    }
    if (TV_TRY(makeProtected(dir, sd.get()))) return {};
    return fail(Error("mkdir " + pathToUtf8(dir) + ": made again by someone else meanwhile"));
  }
  // An existing folder, whoever made it: owner and access list are set again,
  // first on the folder (which shuts others out) and then on all inside it.
  TV_CHECK(setDescriptor(dir, sd.get()));
  std::optional<Error> first;
  resetInside(dir, insideFolder.get(), insideFile.get(), first);
  if (first) return fail(*first);
  return {};
}

}  // namespace tv::platform
