// Facts about the computer the program runs on.
#pragma once

#include <string>

namespace tv::platform {

// The computer's host name as the system reports it; empty when it can't be read.
std::string hostName();
// The operating system's name as the status shows it ("Windows", "Linux").
std::string osName();
// The local zone's offset from UTC in minutes at the given Unix time.
int localOffsetMinutes(long long unixSeconds);

}  // namespace tv::platform
