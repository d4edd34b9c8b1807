// The test's commands: JSON files it drops into <folder>\commands\ (written
// as name.tmp, then renamed to name.json). A thread polls the folder every
// 50 ms while a web view exists, takes the files in name order, deletes
// each and runs it on the web view's UI thread as something the page does.
#pragma once

#include <windows.h>

#include <string>

namespace tv::desktop::testing::stand_in {

class WebView;

// The newest web view is the one commands act on; dispatcher is its UI
// thread's window. Called on that thread.
void attachView(WebView* view, HWND dispatcher);
void detachView(WebView* view);
// Starts the polling thread, once.
void startCommandPoller();

}  // namespace tv::desktop::testing::stand_in
