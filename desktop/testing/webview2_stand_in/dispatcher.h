// Completions and events reach the app through its own message loop, as the
// runtime's do: each UI thread gets a message-only window of the stand-in,
// and work posted to it runs from that window's procedure.
#pragma once

#include <windows.h>

#include <functional>

namespace tv::desktop::testing::stand_in {

// The calling thread's window, made on first use.
HWND threadDispatcher();
// Runs fn on window's thread when its loop next dispatches; false (and fn
// dropped) when the window is gone. Any thread may post.
bool post(HWND window, std::function<void()> fn);

}  // namespace tv::desktop::testing::stand_in
