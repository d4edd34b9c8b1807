// What the test sees of the stand-in and what it sets: the folder it
// scripts us through (TARVENHOLD_STAND_IN_DIR, else the DLL's own folder),
// the event log events.jsonl in it, the failure switch
// TARVENHOLD_STAND_IN_FAIL and the start-up time TARVENHOLD_STAND_IN_START_MS.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tv::desktop::testing::stand_in {

using Fields = nlohmann::ordered_json;

// The folder, made if missing.
const std::wstring& folder();
// Appends {"event":event,"t":ms since the DLL loaded, ...fields} as one line
// to events.jsonl and flushes it; any thread may call it.
void record(std::string_view event, const Fields& fields = Fields::object());
// Whether TARVENHOLD_STAND_IN_FAIL names this step ("environment", "controller")
// or "old" (a runtime without ICoreWebView2_2).
bool failureRequested(std::wstring_view step);
// How long the environment takes to start: TARVENHOLD_STAND_IN_START_MS (0 when unset).
DWORD startDelayMs();

}  // namespace tv::desktop::testing::stand_in
