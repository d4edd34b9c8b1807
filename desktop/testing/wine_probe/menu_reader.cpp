/*
 * The probe's half of the menu protocol. attach writes the embedded hook library to a temporary
 * file, loads it, and hooks the app's thread with its exported procedure, alongside a message-only
 * window that takes the replies. read sends the registered read message to the menu window with
 * that window's handle. The hook answers with WM_COPYDATA, replyProc copies the bytes into
 * answer_, and read then parses them with bounds checks. Replies reach the thread that created
 * reply_ while its SendMessageTimeoutW waits, so read must run on that thread.
 */
#include "desktop/testing/wine_probe/menu_reader.h"

#include <cstdio>
#include <cstring>

#include "desktop/testing/wine_probe/hook_protocol.h"

// The hook library's bytes, compiled in by the build (cmake/embed_file.cmake).
extern const unsigned char tv_probe_hook_image[];
extern const std::size_t tv_probe_hook_image_size;

namespace tv::probe {
namespace {

constexpr wchar_t kReplyClass[] = L"TarvenholdProbeReply";
constexpr UINT kAnswerTimeoutMs = 5000;

std::string lastError(const char* what) {
  return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")";
}

// The hook library as a file in the temporary folder, named by a hash of its
// bytes: the app keeps the library loaded once hooked (wine never unloads it),
// so a file in use is never rewritten, and a changed library gets a new name.
std::wstring hookLibraryFile(std::string& error) {
  // A 64-bit hash folded over every byte of the image. Changing any byte almost surely changes the
  // file name.
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < tv_probe_hook_image_size; ++i) hash = (hash ^ tv_probe_hook_image[i]) * 1099511628211ull;
  wchar_t folder[MAX_PATH + 1];
  if (!GetTempPathW(MAX_PATH + 1, folder)) {
    error = lastError("GetTempPathW");
    return {};
  }
  wchar_t name[64];
  std::swprintf(name, 64, L"tarvenhold-probe-hook-%016llx.dll", static_cast<unsigned long long>(hash));
  std::wstring path = std::wstring(folder) + name;
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  // A file of the right size is taken as already written. Only the size is compared, not the
  // bytes; the hash in the name stands for the content.
  if (GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &attributes) && attributes.nFileSizeHigh == 0 &&
      attributes.nFileSizeLow == tv_probe_hook_image_size) {
    return path;
  }
  // Written beside under a name of this process's own, then moved into place,
  // so a probe running at the same moment never loads half a file.
  std::wstring partial = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".part";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = lastError("creating the hook library");
    return {};
  }
  DWORD written = 0;
  bool ok = WriteFile(file, tv_probe_hook_image, static_cast<DWORD>(tv_probe_hook_image_size), &written, nullptr) &&
            written == tv_probe_hook_image_size;
  CloseHandle(file);
  // When the write or the move fails, the part file is removed. MoveFileExW without a replace flag
  // fails when the target exists, so if another probe put the file in place first, that file is
  // used instead of reporting an error.
  if (!ok || !MoveFileExW(partial.c_str(), path.c_str(), 0)) {
    DeleteFileW(partial.c_str());
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
      error = lastError("writing the hook library");
      return {};
    }
  }
  return path;
}

}  // namespace

// For example, "Save && &Quit" gives "Save & Quit". A lone "&" at the end is dropped.
std::wstring MenuItem::shown() const {
  std::wstring out;
  for (size_t i = 0; i < label.size(); ++i) {
    if (label[i] != L'&') {
      out += label[i];
    } else if (i + 1 < label.size() && label[i + 1] == L'&') {
      out += L'&';
      ++i;
    }
  }
  return out;
}

std::unique_ptr<MenuReader> MenuReader::attach(DWORD threadId, std::string& error) {
  std::wstring path = hookLibraryFile(error);
  if (path.empty()) return nullptr;
  // Loading the library here as well yields the module handle and procedure address that
  // SetWindowsHookExW needs. The library is never freed by this code.
  HMODULE library = LoadLibraryW(path.c_str());
  if (!library) {
    error = lastError("loading the hook library");
    return nullptr;
  }
  auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(library, kHookProcName)));
  if (!proc) {
    error = "the hook library has no hook procedure";
    return nullptr;
  }
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = replyProc;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kReplyClass;
  RegisterClassW(&windowClass);
  std::unique_ptr<MenuReader> reader(new MenuReader());
  // HWND_MESSAGE makes a window that is never shown and exists only to receive the hook's
  // WM_COPYDATA.
  reader->reply_ = CreateWindowExW(0, kReplyClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   windowClass.hInstance, nullptr);
  if (!reader->reply_) {
    error = lastError("CreateWindowExW");
    return nullptr;
  }
  // The reader is stored before the hook is set so that replyProc can find it. On any later
  // failure, the unique_ptr going out of scope runs the destructor, which destroys this window.
  SetWindowLongPtrW(reader->reply_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(reader.get()));
  reader->hook_ = SetWindowsHookExW(WH_CALLWNDPROC, proc, library, threadId);
  if (!reader->hook_) {
    error = lastError("SetWindowsHookExW");
    return nullptr;
  }
  return reader;
}

MenuReader::~MenuReader() {
  if (hook_) UnhookWindowsHookEx(hook_);
  if (reply_) DestroyWindow(reply_);
}

LRESULT CALLBACK MenuReader::replyProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Messages that arrive before GWLP_USERDATA is set, such as the creation messages, get a null
  // self and fall through to DefWindowProcW.
  auto* self = reinterpret_cast<MenuReader*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (message == WM_COPYDATA && self) {
    const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
    if (data->dwData != kMenuDataTag) return FALSE;
    const auto* bytes = static_cast<const unsigned char*>(data->lpData);
    // The bytes are copied because lpData is only valid while this WM_COPYDATA is being handled.
    self->answer_.assign(bytes, bytes + data->cbData);
    self->answered_ = true;
    return TRUE;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

bool MenuReader::read(HWND menuWindow, HMENU menu, std::vector<MenuItem>& items, std::string& error) {
  // These are cleared first so that a reply from an earlier call is never taken as this call's
  // answer.
  answered_ = false;
  answer_.clear();
  DWORD_PTR ignored;
  // The menu's thread answers between its menu loop's messages; while this
  // call waits, this thread takes the WM_COPYDATA the hook sends back.
  if (!SendMessageTimeoutW(menuWindow, RegisterWindowMessageW(kReadMenuMessage), reinterpret_cast<WPARAM>(menu),
                           reinterpret_cast<LPARAM>(reply_), SMTO_NORMAL, kAnswerTimeoutMs, &ignored)) {
    error = "the menu's thread did not take the read request (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  // The send can succeed without any reply, for example when the window's thread handles the
  // message with no hook procedure acting on it.
  if (!answered_) {
    error = "the hook did not answer inside the menu's process";
    return false;
  }
  // Every length is checked against what arrived.
  const unsigned char* at = answer_.data();
  const unsigned char* end = at + answer_.size();
  MenuDataHeader header;
  if (end - at < static_cast<std::ptrdiff_t>(sizeof(header))) {
    error = "the hook's answer is cut short";
    return false;
  }
  std::memcpy(&header, at, sizeof(header));
  at += sizeof(header);
  // -1 is what the hook sends when IsMenu rejects the handle.
  if (header.count < 0) {
    error = "the menu window's menu is not a menu in the app's process";
    return false;
  }
  items.clear();
  for (int i = 0; i < header.count; ++i) {
    MenuItemData data;
    if (end - at < static_cast<std::ptrdiff_t>(sizeof(data))) {
      error = "the hook's answer is cut short";
      return false;
    }
    std::memcpy(&data, at, sizeof(data));
    at += sizeof(data);
    // textLength is first bounded by the answer's size so that paddedTextBytes, which works in 32
    // bits, cannot wrap. For example, 0xFFFFFFFF would give ((0 * 2) + 3) & ~3 = 0 and pass the
    // check.
    if (data.textLength > answer_.size() ||
        end - at < static_cast<std::ptrdiff_t>(paddedTextBytes(data.textLength))) {
      error = "the hook's answer is cut short";
      return false;
    }
    MenuItem item;
    item.id = data.id;
    item.type = data.type;
    item.state = data.state;
    item.label.resize(data.textLength);
    // Only the textLength UTF-16 units are copied; the terminator and padding are skipped. For
    // example, textLength 5 occupies ((5 + 1) * 2 + 3) & ~3 = 12 bytes.
    std::memcpy(item.label.data(), at, data.textLength * sizeof(wchar_t));
    at += paddedTextBytes(data.textLength);
    items.push_back(std::move(item));
  }
  return true;
}

void MenuReader::endMenu(HWND menuWindow) {
  DWORD_PTR ignored;
  // The outcome is not reported, so a caller learns whether the menu closed by watching its
  // window.
  SendMessageTimeoutW(menuWindow, RegisterWindowMessageW(kEndMenuMessage), 0, 0, SMTO_NORMAL, kAnswerTimeoutMs,
                      &ignored);
}

}  // namespace tv::probe
