// resources FILE: an executable's manifest, version information and icon
// sizes, read from its resources without running it.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/testing/wine_probe/answer.h"
#include "desktop/testing/wine_probe/commands.h"
#include "platform/windows/text.h"

namespace tv::probe {
namespace {

// A resource's bytes; none when it isn't there.
std::optional<std::string_view> resourceBytes(HMODULE module, const wchar_t* name, const wchar_t* type) {
  HRSRC found = FindResourceW(module, name, type);
  HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  if (!bytes) return std::nullopt;
  return std::string_view(static_cast<const char*>(bytes), SizeofResource(module, found));
}

// The manifest's text (UTF-8, or UTF-16 when it starts with that byte order
// mark), or null. A UTF-8 byte order mark is not part of the text; a byte
// that isn't UTF-8 becomes U+FFFD when the answer is written.
Json manifestJson(HMODULE module) {
  auto resource = resourceBytes(module, MAKEINTRESOURCEW(1), RT_MANIFEST);
  if (!resource) return nullptr;
  std::string_view bytes = *resource;
  if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xff\xfe") {
    std::wstring text((bytes.size() - 2) / 2, L'\0');
    std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
    return platform::narrow(text);
  }
  if (bytes.starts_with("\xef\xbb\xbf")) bytes.remove_prefix(3);
  return std::string(bytes);
}

// The first RT_GROUP_ICON's entries' widths in its order; 0 stands for 256.
Json iconSizesJson(HMODULE module) {
  struct Found {
    std::wstring name;
    ULONG_PTR id = 0;
    bool any = false;
  } found;
  EnumResourceNamesW(
      module, RT_GROUP_ICON,
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) -> BOOL {
        auto* f = reinterpret_cast<Found*>(param);
        if (IS_INTRESOURCE(name)) {
          f->id = reinterpret_cast<ULONG_PTR>(name);
        } else {
          f->name = name;
        }
        f->any = true;
        return FALSE;
      },
      reinterpret_cast<LONG_PTR>(&found));
  Json sizes = Json::array();
  if (!found.any) return sizes;
  const wchar_t* first = found.name.empty() ? MAKEINTRESOURCEW(found.id) : found.name.c_str();
  std::string_view dir = resourceBytes(module, first, RT_GROUP_ICON).value_or(std::string_view());
  // GRPICONDIR: reserved, type, count (16 bits each), then 14-byte entries
  // whose first byte is the width.
  constexpr size_t kHeader = 6, kEntry = 14;
  if (dir.size() < kHeader) return sizes;
  std::uint16_t count;
  std::memcpy(&count, dir.data() + 4, 2);
  for (size_t i = 0; i < count && kHeader + (i + 1) * kEntry <= dir.size(); ++i) {
    unsigned width = static_cast<unsigned char>(dir[kHeader + i * kEntry]);
    sizes.push_back(width ? width : 256);
  }
  return sizes;
}

struct Version {
  Json strings;  // the object of strings, or null
  Json fixed;    // "a.b.c.d", or null
};

Version versionJson(const std::wstring& file) {
  Version out;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (!size) return out;
  std::vector<unsigned char> block(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, block.data())) return out;
  void* value = nullptr;
  UINT length = 0;
  if (VerQueryValueW(block.data(), L"\\", &value, &length) && length >= sizeof(VS_FIXEDFILEINFO)) {
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    out.fixed = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) +
                "." + std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                std::to_string(LOWORD(fixed->dwFileVersionLS));
  }
  // The strings of the first language VarFileInfo\Translation names; without
  // a translation table, U.S. English in Unicode, the usual one.
  wchar_t language[16] = L"040904b0";
  if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &length) && length >= 4) {
    const auto* pair = static_cast<const WORD*>(value);
    wsprintfW(language, L"%04x%04x", pair[0], pair[1]);
  }
  static const wchar_t* const kNames[] = {L"ProductName",    L"FileDescription", L"ProductVersion",
                                          L"FileVersion",    L"LegalCopyright",  L"CompanyName",
                                          L"OriginalFilename", L"InternalName"};
  Json strings = Json::object();
  bool any = false;
  for (const wchar_t* name : kNames) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\") + language + L"\\" + name;
    if (VerQueryValueW(block.data(), path.c_str(), &value, &length) && value) {
      // The length counts the terminator, when there is one.
      std::wstring text(static_cast<const wchar_t*>(value), length);
      while (!text.empty() && text.back() == L'\0') text.pop_back();
      strings[platform::narrow(name)] = platform::narrow(text);
      any = true;
    } else {
      strings[platform::narrow(name)] = nullptr;
    }
  }
  if (any) out.strings = std::move(strings);
  return out;
}

}  // namespace

int resourcesCommand(const std::vector<std::wstring>& args) {
  Arguments a;
  std::string error;
  if (!parseArguments(args, {}, {}, a, error)) return fail(error);
  if (a.positional.size() != 1) return fail("resources takes one file");
  const std::wstring& file = a.positional[0];
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    return fail("can't open " + platform::narrow(file) + " as an executable (error " + std::to_string(GetLastError()) +
                ")");
  }
  Json out;
  out["manifest"] = manifestJson(module);
  Version version = versionJson(file);
  out["version"] = std::move(version.strings);
  out["fixedFileVersion"] = std::move(version.fixed);
  out["iconSizes"] = iconSizesJson(module);
  FreeLibrary(module);
  printLine(out);
  return 0;
}

}  // namespace tv::probe
