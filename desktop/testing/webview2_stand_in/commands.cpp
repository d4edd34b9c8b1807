/*
 * Picks up the test's JSON command files and replays them on the attached web view as things the
 * page does. A detached thread started by startCommandPoller scans the commands folder only while
 * attachView has left a view set. It reads and deletes each .json file in sorted name order and
 * posts the body to the view's dispatcher window. On the UI thread, run parses the body and calls
 * the matching page method. The mutex-guarded Current record links the UI thread's attach and
 * detach calls with the poller, and each failure is recorded as a "command" entry instead of being
 * thrown.
 */
#include "commands.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "com.h"
#include "dispatcher.h"
#include "test_side.h"
#include "text.h"
#include "web_view.h"

#include "platform/windows/text.h"

namespace tv::desktop::testing::stand_in {
namespace {

using Json = nlohmann::json;

// Shared by the UI thread, through attachView and detachView, and by the poller; view and
// dispatcher are always set and cleared together under mu.
struct Current {
  std::mutex mu;
  WebView* view = nullptr;
  HWND dispatcher = nullptr;
};

// A function-local static, so it is built on first use by whichever thread gets there first.
Current& current() {
  static Current c;
  return c;
}

void failed(const std::wstring& name, const std::string& error) {
  record("command", {{"name", platform::narrow(name)}, {"error", error}});
}

// Yields nullopt when the key is missing or holds a non-string: for example {"uri": 5} gives
// nullopt for "uri".
std::optional<std::wstring> text(const Json& command, const char* key) {
  auto it = command.find(key);
  if (it == command.end() || !it->is_string()) return std::nullopt;
  return platform::widen(it->get<std::string>());
}

// On the web view's UI thread.
void run(const std::wstring& name, const std::string& body) {
  // The pointer is copied under the lock, and keep then holds the view for the rest of this
  // command, because the handlers it calls may detach it.
  WebView* view = nullptr;
  {
    std::lock_guard lock(current().mu);
    view = current().view;
  }
  if (!view) return failed(name, "no web view");
  Ref<WebView> keep(view);

  // With exceptions off, malformed text comes back as a discarded value instead of throwing, and
  // the next line turns that into a failure record.
  Json command = Json::parse(body, nullptr, false);
  if (command.is_discarded() || !command.is_object()) return failed(name, "not a JSON object");
  auto op = text(command, "op");
  if (!op) return failed(name, "no \"op\" text");
  // "message" wins over "json" when both are present; a plain message goes out both as its
  // JSON-quoted form and as raw text.
  if (*op == L"webMessage") {
    auto source = text(command, "source");
    if (auto message = text(command, "message")) {
      view->pagePostsMessage(jsonString(*message), *message, source);
    } else if (auto json = command.find("json"); json != command.end()) {
      // Any JSON value the page might post; only a string reads as one.
      auto asString = json->is_string() ? std::optional(platform::widen(json->get<std::string>())) : std::nullopt;
      // Compact dump, with invalid UTF-8 replaced instead of throwing: {"json": {"a":1}} posts the
      // JSON {"a":1} with no string form.
      std::wstring asJson = platform::widen(json->dump(-1, ' ', false, Json::error_handler_t::replace));
      view->pagePostsMessage(asJson, asString, source);
    } else {
      failed(name, "webMessage needs \"message\" or \"json\"");
    }
    return;
  }
  // Read before the op check so that all four address-taking ops share one missing-uri check.
  auto uri = text(command, "uri");
  if (*op == L"navigate" || *op == L"newWindow" || *op == L"fetch" || *op == L"download") {
    if (!uri) return failed(name, platform::narrow(*op) + " needs a \"uri\" text");
    if (*op == L"navigate") view->pageNavigates(*uri);
    if (*op == L"newWindow") view->pageOpensWindow(*uri);
    if (*op == L"fetch") view->pageFetches(*uri);
    if (*op == L"download") view->pageDownloads(*uri);
    return;
  }
  // For example {"op":"click"} records the error unknown op "click".
  failed(name, "unknown op \"" + platform::narrow(*op) + "\"");
}

// The file's bytes, or the Windows error that kept them.
DWORD readFile(const std::wstring& path, std::string& out) {
  // The wide share mode lets the file be opened even while others hold it open; a writer that
  // still holds it unshared yields ERROR_SHARING_VIOLATION, which the poller treats as not ready.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  DWORD err = 0;
  char buf[16 * 1024];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
      err = GetLastError();
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(file);
  return err;
}

// Only an exact, case-insensitive ".json" suffix after at least one other character counts:
// "a.JSON" passes, while ".json" alone and directories do not.
bool isCommandFile(const WIN32_FIND_DATAW& data) {
  std::wstring_view name = data.cFileName;
  return !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name.size() > 5 &&
         _wcsicmp(name.substr(name.size() - 5).data(), L".json") == 0;
}

[[noreturn]] void poll() {
  const std::wstring dir = folder() + L"\\commands";
  // A file that could not be deleted would otherwise be read and run again on every round, so its
  // name is skipped from then on.
  std::set<std::wstring> stuck;  // could not be deleted: taken once only
  for (;;) {
    Sleep(50);
    HWND dispatcher = nullptr;
    {
      std::lock_guard lock(current().mu);
      if (current().view) dispatcher = current().dispatcher;
    }
    // Nothing is scanned while no view is attached; waiting files stay for a later view.
    if (!dispatcher) continue;

    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((dir + L"\\*.json").c_str(), &data);
    // A missing or empty folder just waits for the next round.
    if (find == INVALID_HANDLE_VALUE) continue;
    do {
      if (isCommandFile(data) && !stuck.contains(data.cFileName)) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // Sorting makes the run order the name order, so "001.json" runs before "002.json" whatever
    // order the directory listing gives.
    std::sort(names.begin(), names.end());

    for (const auto& name : names) {
      std::wstring path = dir + L"\\" + name;
      std::string body;
      DWORD err = readFile(path, body);
      // Still held by its writer: this one and the ones after it wait for the next round.
      if (err == ERROR_SHARING_VIOLATION) break;
      // Each file is deleted before it runs so it can never run twice; a file whose read failed is
      // still deleted, and then reported as unreadable.
      if (!DeleteFileW(path.c_str())) {
        stuck.insert(name);
        failed(name, "can't delete the file: error " + std::to_string(GetLastError()));
        continue;
      }
      if (err != 0) {
        failed(name, "can't read the file: error " + std::to_string(err));
        continue;
      }
      // name and body are captured by value because the task runs later on the UI thread, after
      // this loop's locals are gone.
      if (!post(dispatcher, [name, body] { run(name, body); })) failed(name, "the web view's thread is gone");
    }
  }
}

}  // namespace

// The newer view replaces any older one; there is no stack of views.
void attachView(WebView* view, HWND dispatcher) {
  std::lock_guard lock(current().mu);
  current().view = view;
  current().dispatcher = dispatcher;
}

void detachView(WebView* view) {
  std::lock_guard lock(current().mu);
  // An older view detaching after a newer one attached leaves the newer one in place.
  if (current().view == view) {
    current().view = nullptr;
    current().dispatcher = nullptr;
  }
}

void startCommandPoller() {
  static std::once_flag started;
  // call_once makes repeated environment creation start only one detached poller for the process.
  std::call_once(started, [] { std::thread(poll).detach(); });
}

}  // namespace tv::desktop::testing::stand_in
