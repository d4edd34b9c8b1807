// Folders of the signed-in user, and how the platform names a program file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tv::platform {

// The user's configuration folder: on Windows the folder named by AppData; on
// POSIX $XDG_CONFIG_HOME when it is an absolute path, else ~/.config. An
// error when neither can be found.
Result<std::filesystem::path> userConfigDir();

// A folder of this user's own for short-lived files that a helper started
// with administrator rights writes and this user then deletes: on Windows the
// user's temporary folder; on POSIX $XDG_RUNTIME_DIR when it is a real folder
// of this user's with mode 0700, else (unset, another user's, or open to
// others) the folder "tarvenhold" in the user's cache folder ($XDG_CACHE_HOME
// or ~/.cache), made with mode 0700. Never a shared folder such as /tmp,
// where a sticky bit would keep the user from deleting a file that root made.
// The folder must exist, be a real folder (not a link) and belong to this user.
Result<std::filesystem::path> userScratchDir();

// The file name of a program called base: base with ".exe" on Windows.
std::string programFileName(std::string_view base);

}  // namespace tv::platform
