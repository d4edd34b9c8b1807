// The system's Remote Desktop client.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tv::platform {

// Whether a client that opens a connection file is installed: on Windows
// mstsc.exe; on POSIX Remmina, else FreeRDP's xfreerdp together with a
// terminal emulator for its password prompt.
bool remoteDesktopAvailable();

// Starts the client with the connection file and does not wait for it. On
// Windows "%SystemRoot%\System32\mstsc.exe FILE". On POSIX "remmina -c FILE";
// else xfreerdp, which asks for the password on a terminal: it runs inside the
// desktop's terminal emulator ("x-terminal-emulator -e xfreerdp FILE"), since
// a program started from a window has no terminal of its own. The client runs
// in a session of its own, so it outlives this program.
Result<void> openRemoteDesktop(const std::filesystem::path& connectionFile);

}  // namespace tv::platform
