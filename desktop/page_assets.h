// The page's files as the window serves them: the frontend folder carried in
// the program, and the runtime module the page imports to reach the app.
#pragma once

#include <optional>
#include <string_view>

#include "platform/window_shell.h"

namespace tv::desktop {

// Where the page imports the app's runtime module from.
inline constexpr std::string_view kRuntimePath = "/tarvenhold/runtime.js";

// The file at the absolute path ("/" is the index page); none for a path that
// names no carried file.
std::optional<platform::ShellAsset> pageAsset(std::string_view path);

// The runtime module: call(method, ...args) and onState(callback).
std::string_view runtimeModule();

// The tray icon, carried in the program.
std::string_view trayIconPng();
std::string_view trayIconIco();

}  // namespace tv::desktop
