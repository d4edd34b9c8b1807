#include "platform/protect.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <system_error>

#include "base/paths.h"
#include "platform/windows/text.h"

namespace tv::platform {

namespace {

// Full access for the local system account and Administrators, inherited by
// files and folders inside, nothing inherited from the parent.
constexpr const wchar_t* kProtected = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

struct LocalFreer {
  void operator()(void* p) const { LocalFree(p); }
};

}  // namespace

Result<void> protectDir(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtected, SDDL_REVISION_1, &raw, nullptr)) {
    return fail(Error("security descriptor: " + systemMessage(GetLastError())));
  }
  std::unique_ptr<void, LocalFreer> sd(raw);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted) || !present || !dacl) {
    return fail(Error("security descriptor: no access list"));
  }

  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(Error("mkdir " + pathToUtf8(dir.parent_path()) + ": " + ec.message()));
  // Made with its access list, so that it is never open to others.
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd.get(), FALSE};
  if (!CreateDirectoryW(dir.c_str(), &sa)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return fail(Error("mkdir " + pathToUtf8(dir) + ": " + systemMessage(err)));
    DWORD attrs = GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
      return fail(Error("mkdir " + pathToUtf8(dir) + ": not a directory"));
    }
  }
  // An existing folder is tightened again; owner, group and audit stay.
  std::wstring path = dir.wstring();
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr);
  if (rc != ERROR_SUCCESS) return fail(Error("protecting " + pathToUtf8(dir) + ": " + systemMessage(rc)));
  return {};
}

}  // namespace tv::platform
