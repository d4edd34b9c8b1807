// Opening a web address in the user's default browser.
#pragma once

#include <string>

#include "base/error.h"

namespace tv::platform {

// Opens an "http://" or "https://" address; anything else is refused, so that
// no other kind of address (a file, a program) is ever handed to the system.
// On Windows through the shell; on POSIX through xdg-open, else "gio open".
// Does not wait for the browser.
Result<void> openInBrowser(const std::string& url);

}  // namespace tv::platform
