// Facts about the computer the program runs on.
#pragma once

#include <string>
#include <string_view>

namespace tv::platform {

// The computer's host name as the system reports it; empty when it can't be read.
std::string hostName();
// The operating system's name as the status shows it ("Windows", "Linux").
std::string osName();
// The local zone's offset from UTC in minutes at the given Unix time.
int localOffsetMinutes(long long unixSeconds);

// The TCP port this computer's Remote Desktop server listens on, as its own
// settings say: on Windows the RDP-Tcp station's PortNumber in the registry,
// on Linux the "port" of [Globals] in /etc/xrdp/xrdp.ini; 3389 when the
// setting is missing or not a port.
int remoteDesktopPort();

#ifndef _WIN32
// The port an xrdp.ini text sets: the last "port" of [Globals], whose forms
// are "3389", "tcp://:3389", "tcp6://:3389" and "vsock://-1:3389" (the
// number after the last colon); 3389 when there is none or it isn't a port.
int xrdpPort(std::string_view ini);
#endif

}  // namespace tv::platform
