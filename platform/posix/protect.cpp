#include "platform/protect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace tv::platform {

Result<void> protectDir(const std::filesystem::path& dir) {
  // New folders are made with mode 0700, so none is open to others even for a moment.
  TV_CHECK(makeDirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) {
    return fail(Error("chmod " + dir.string() + ": " + std::strerror(errno)));
  }
  if (::geteuid() == 0 && ::chown(dir.c_str(), 0, 0) != 0) {
    return fail(Error("chown " + dir.string() + ": " + std::strerror(errno)));
  }
  return {};
}

}  // namespace tv::platform
