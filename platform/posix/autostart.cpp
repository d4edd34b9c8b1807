// Launch at login through an XDG autostart entry.
#include "platform/autostart.h"

#include <sstream>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/program_file.h"
#include "platform/user_folders.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

Result<fs::path> entryPath(const LoginEntry& entry) {
  fs::path config = TV_TRY(userConfigDir());
  return config / "autostart" / (entry.name + ".desktop");
}

// Values of the keys of the [Desktop Entry] group.
struct EntryKeys {
  std::optional<std::string> exec;
  bool hidden = false;
};

EntryKeys readKeys(const std::string& text) {
  EntryKeys keys;
  std::istringstream in(text);
  std::string line;
  bool inGroup = false;
  while (std::getline(in, line)) {
    std::string_view l = trimSpace(line);
    if (l.starts_with("[")) {
      inGroup = l == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    size_t eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(l.substr(0, eq)), value = trimSpace(l.substr(eq + 1));
    if (key == "Exec") keys.exec = std::string(value);
    if (key == "Hidden") keys.hidden = value == "true";
  }
  return keys;
}

// A path as a desktop entry's string value: the value is taken as it stands
// but for its escapes, so only the backslash and the control characters need them.
std::string desktopString(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

Result<bool> launchAtLoginEnabled(const LoginEntry& entry, const fs::path& program) {
  fs::path path = TV_TRY(entryPath(entry));
  auto text = readFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return false;
    return fail(text.error());
  }
  EntryKeys keys = readKeys(*text);
  if (keys.hidden || !keys.exec) return false;
  auto started = desktopExecProgram(*keys.exec);
  if (!started) return false;
  return fs::path(*started) == program || sameFile(*started, program);
}

Result<void> enableLaunchAtLogin(const LoginEntry& entry, const fs::path& program,
                                 const std::vector<std::string>& args) {
  fs::path path = TV_TRY(entryPath(entry));
  TV_CHECK(makeDirs(path.parent_path(), 0700));
  // TryExec: once the program is gone (the package removed), the desktop
  // skips the entry, which stays in the user's folder, instead of failing to
  // start it at every sign-in.
  std::string text = "[Desktop Entry]\nType=Application\nName=" + entry.displayName +
                     "\nComment=" + entry.description + "\nTryExec=" + desktopString(program.string()) +
                     "\nExec=" + desktopExec(program.string(), args) +
                     "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  fs::path fresh = path;
  fresh += ".new";
  TV_CHECK(writeFileSynced(fresh, text, 0644));
  return replaceFile(fresh, path);
}

Result<void> disableLaunchAtLogin(const LoginEntry& entry) {
  fs::path path = TV_TRY(entryPath(entry));
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail("removing " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace tv::platform
