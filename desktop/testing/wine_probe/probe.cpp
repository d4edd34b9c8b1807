// tarvenhold-probe: a test-only console program that runs under wine beside
// the desktop app, looks at its windows, tray menu and message boxes, presses
// them as a person would, and reads an executable's resources. Each command
// prints one line of JSON (UTF-8) on standard output.
//   tarvenhold-probe window [--wait-visible SECONDS | --wait-hidden SECONDS]
//   tarvenhold-probe close-window
//   tarvenhold-probe tray-menu [--choose LABEL]
//   tarvenhold-probe tray-click [--events select|lbuttonup|both]
//   tarvenhold-probe message-box [--title TITLE] [--wait SECONDS] [--press]
//   tarvenhold-probe resources FILE
#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/testing/wine_probe/answer.h"
#include "desktop/testing/wine_probe/commands.h"
#include "platform/windows/text.h"

namespace tv::probe {

bool Arguments::has(const std::wstring& flag) const {
  return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

const std::wstring* Arguments::option(const std::wstring& name) const {
  auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

bool parseArguments(const std::vector<std::wstring>& args, const std::vector<std::wstring>& valued,
                    const std::vector<std::wstring>& flags, Arguments& out, std::string& error) {
  auto contains = [](const std::vector<std::wstring>& list, const std::wstring& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (contains(valued, arg)) {
      if (i + 1 == args.size()) {
        error = platform::narrow(arg) + " needs a value";
        return false;
      }
      out.options[arg] = args[++i];
    } else if (contains(flags, arg)) {
      out.flags.push_back(arg);
    } else if (arg.starts_with(L"--")) {
      error = "unknown option " + platform::narrow(arg);
      return false;
    } else {
      out.positional.push_back(arg);
    }
  }
  return true;
}

namespace {

int run(const std::vector<std::wstring>& args) {
  if (args.empty()) {
    return fail("usage: tarvenhold-probe window|close-window|tray-menu|tray-click|message-box|resources ...");
  }
  std::vector<std::wstring> rest(args.begin() + 1, args.end());
  const std::wstring& command = args[0];
  if (command == L"window") return windowCommand(rest);
  if (command == L"close-window") return closeWindowCommand(rest);
  if (command == L"tray-menu") return trayMenuCommand(rest);
  if (command == L"tray-click") return trayClickCommand(rest);
  if (command == L"message-box") return messageBoxCommand(rest);
  if (command == L"resources") return resourcesCommand(rest);
  return fail("unknown command " + platform::narrow(command));
}

}  // namespace
}  // namespace tv::probe

int main() {
  // The arguments as UTF-16: labels and titles may hold any character.
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::wstring> args;
  for (int i = 1; argv && i < count; ++i) args.emplace_back(argv[i]);
  LocalFree(argv);
  return tv::probe::run(args);
}
