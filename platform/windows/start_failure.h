// What the desktop app does when it can't start: a GUI program has no
// console, so the failure is shown in a message box and appended to
// "Tarvenhold.log" in the user's local app-data folder ("Tarvenhold").
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tv::platform::win {

// %LOCALAPPDATA%\Tarvenhold, when the folder is known.
std::optional<std::filesystem::path> localAppFolder();

// Appends a dated line to the log: the log's path, none when it can't be written.
std::optional<std::filesystem::path> writeStartLog(const std::string& line);

// Logs "start: <what>" and shows a modal box that says what failed, what to
// do (todo, whole sentences) and where the log is. Returns when the box is closed.
void reportStartFailure(const std::string& what, const std::string& todo);

}  // namespace tv::platform::win
