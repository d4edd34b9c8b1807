#include "platform/host.h"

#include <time.h>
#include <unistd.h>

namespace tv::platform {

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string osName() { return "Linux"; }

int localOffsetMinutes(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (!::localtime_r(&t, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff / 60);
}

}  // namespace tv::platform
