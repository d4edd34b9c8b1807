// The desktop app's facilities on Windows, against the system itself: launch
// at login in the current user's registry (values of names of the test's own,
// removed afterwards), the user's folders, the browser's refusals and the
// waited-for administrator run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cctype>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "base/paths.h"
#include "platform/admin_run.h"
#include "platform/autostart.h"
#include "platform/browser.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "platform/windows/text.h"

namespace tv::platform {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::string randomSuffix() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

std::string quoted(std::string text) {
  text.insert(text.begin(), '"');
  text.push_back('"');
  return text;
}

// Registry values of the current user, each one removed at the end.
class RegistryValues {
 public:
  ~RegistryValues() {
    for (const auto& [key, name] : made_) RegDeleteKeyValueW(HKEY_CURRENT_USER, key.c_str(), name.c_str());
  }
  void remember(const std::wstring& key, const std::string& name) { made_.emplace(key, widen(name)); }

  void setRun(const std::string& name, const std::string& command) {
    remember(kRunKey, name);
    std::wstring data = widen(command);
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, widen(name).c_str(), REG_SZ, data.c_str(),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
  }
  // The Startup switch as Task Manager writes it: a state byte, three zero
  // bytes and, when off, the time it was switched off.
  void setSwitch(const std::string& name, BYTE state) {
    remember(kApprovedKey, name);
    BYTE data[12] = {state};
    if (state & 1) GetSystemTimeAsFileTime(reinterpret_cast<FILETIME*>(data + 4));
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kApprovedKey, widen(name).c_str(), REG_BINARY, data, sizeof data),
              ERROR_SUCCESS);
  }
  static std::optional<std::string> run(const std::string& name) {
    wchar_t data[1024];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, widen(name).c_str(), RRF_RT_REG_SZ, nullptr, data, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return narrow(data);
  }
  static std::optional<BYTE> switchState(const std::string& name) {
    BYTE data[12];
    DWORD size = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, kApprovedKey, widen(name).c_str(), RRF_RT_REG_BINARY, nullptr, data, &size) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    return data[0];
  }

 private:
  std::set<std::pair<std::wstring, std::wstring>> made_;
};

class LaunchAtLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    values.remember(kRunKey, entry.name);
    values.remember(kApprovedKey, entry.name);
  }

  LoginEntry entry{"tarvenhold-test-" + randomSuffix(), "Tarvenhold", "Connects this device."};
  fs::path self = pathFromUtf8("C:\\Program Files\\Tarvenhold " + randomSuffix() + "\\Tarvenhold.exe");
  RegistryValues values;
};

TEST_F(LaunchAtLoginTest, RunValueAndItsStartupSwitch) {
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false) << "no Run value";

  ASSERT_TRUE(enableLaunchAtLogin(entry, self, {"--background"}));
  EXPECT_EQ(RegistryValues::run(entry.name), quoted(pathToUtf8(self)) + " --background");
  EXPECT_EQ(launchAtLoginEnabled(entry, self), true);
  EXPECT_EQ(launchAtLoginEnabled(entry, pathFromUtf8("C:\\Other\\Tarvenhold.exe")), false);

  // Task Manager's Startup switch: an odd first byte is off, an even one on.
  struct Case {
    BYTE state;
    bool enabled;
  } cases[] = {{0x03, false}, {0x07, false}, {0x02, true}, {0x06, true}};
  for (const auto& c : cases) {
    values.setSwitch(entry.name, c.state);
    EXPECT_EQ(launchAtLoginEnabled(entry, self), c.enabled) << int(c.state);
  }

  // Switching it on in the app again is the user's newer choice: the switch goes.
  values.setSwitch(entry.name, 0x03);
  ASSERT_TRUE(enableLaunchAtLogin(entry, self, {"--background"}));
  EXPECT_EQ(RegistryValues::switchState(entry.name), std::nullopt);
  EXPECT_EQ(launchAtLoginEnabled(entry, self), true);

  // Switching it off removes the Run value and leaves the switch as it is.
  values.setSwitch(entry.name, 0x03);
  ASSERT_TRUE(disableLaunchAtLogin(entry));
  EXPECT_EQ(RegistryValues::run(entry.name), std::nullopt);
  EXPECT_EQ(RegistryValues::switchState(entry.name), 0x03);
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false);
  EXPECT_TRUE(disableLaunchAtLogin(entry)) << "removing what isn't there is no error";
}

TEST_F(LaunchAtLoginTest, AnyRunValueOfThisProgramCounts) {
  // Written by someone else, under another name, the path in other letter case.
  std::string other = entry.name + "-other";
  std::string upper = pathToUtf8(self);
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  values.setRun(other, quoted(upper) + " --minimized");
  EXPECT_EQ(launchAtLoginEnabled(entry, self), true);
  values.setSwitch(other, 0x03);
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false) << "that value is switched off";
  // Ours beside it, switched on, still starts the program.
  ASSERT_TRUE(enableLaunchAtLogin(entry, self, {}));
  EXPECT_EQ(launchAtLoginEnabled(entry, self), true);
  EXPECT_EQ(RegistryValues::switchState(other), 0x03) << "enabling touches only its own switch";

  // Another program, or a path that only begins like ours, doesn't count
  // (the other value above stays switched off).
  ASSERT_TRUE(disableLaunchAtLogin(entry));
  values.setRun(entry.name + "-old", quoted(pathToUtf8(self) + ".old"));
  values.setRun(entry.name + "-another", pathToUtf8(self.parent_path() / "Other.exe") + " --background");
  EXPECT_EQ(launchAtLoginEnabled(entry, self), false);
}

// Environment variables put back afterwards.
class UserFoldersTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& [name, value] : saved) setEnv(name.c_str(), value.value_or(""));
  }
  void env(const std::string& name, const std::string& value) {
    if (!saved.contains(name)) saved[name] = getEnv(name.c_str());
    setEnv(name.c_str(), value);
  }
  std::map<std::string, std::optional<std::string>> saved;
};

TEST_F(UserFoldersTest, ConfigFolderIsAppData) {
  // Read as wide text: a user name outside the ANSI code page survives.
  env("AppData", "C:\\users\\Zo\xC3\xAB \xE5\xBC\xA0\\AppData\\Roaming");
  EXPECT_EQ(userConfigDir(), pathFromUtf8("C:\\users\\Zo\xC3\xAB \xE5\xBC\xA0\\AppData\\Roaming"));
  for (std::string bad : {"", "AppData\\Roaming"}) {
    env("AppData", bad);
    EXPECT_EQ(userConfigDir().error().text(), "the AppData folder is not set") << bad;
  }
}

TEST_F(UserFoldersTest, ScratchFolderExists) {
  auto dir = userScratchDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(fs::is_directory(*dir)) << pathToUtf8(*dir);
  EXPECT_EQ(programFileName("tarvenhold-agent"), "tarvenhold-agent.exe");
}

TEST(BrowserTest, OpensOnlyWebAddresses) {
  // Refused before the shell sees them, so nothing starts.
  for (std::string bad : {"file:///C:/Windows/win.ini", "C:\\Windows\\System32\\cmd.exe", "javascript:alert(1)",
                          "shell:startup", "\\\\server\\share\\x.exe", "ms-settings:"}) {
    EXPECT_EQ(openInBrowser(bad).error().text(), "not a web address") << bad;
  }
}

// Under wine only: on Windows it would ask for administrator rights.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(AdminRunTest, WaitsForTheProgram) {
  if (!underWine()) GTEST_SKIP() << "would show the administrator prompt";
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  fs::path cmd = fs::path(std::wstring(system, n)) / L"cmd.exe";
  fs::path dir = fs::temp_directory_path() / pathFromUtf8("tarvenhold-admin-run-" + randomSuffix());
  fs::create_directories(dir);
  fs::path marker = dir / "finished";
  // cmd waits a moment, then writes the marker: it exists when the call
  // returns. (cmd reads no quotes inside its command; the prefix's folder
  // has no blanks.)
  ASSERT_TRUE(runAsAdmin(cmd, {"/c", "ping -n 2 127.0.0.1 >nul & echo done>" + pathToUtf8(marker)}));
  EXPECT_EQ(readFile(marker).value_or("(missing)"), "done\r\n");

  auto missing = runAsAdmin(dir / "no-such-agent.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), kAdminNotAsked);
  removeTree(dir).value();
}

}  // namespace
}  // namespace tv::platform
