#include "platform/places.h"

namespace tv::platform {

// The usual homes of a locally installed system service.
std::filesystem::path productDataRoot() { return "/var/lib/tarvenhold"; }

std::filesystem::path agentInstallPath() { return "/usr/local/lib/tarvenhold/tarvenhold-agent"; }

std::filesystem::path packagedAgentPath() { return "/usr/lib/tarvenhold/tarvenhold-agent"; }

}  // namespace tv::platform
