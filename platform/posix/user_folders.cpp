#include "platform/user_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/env.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

// $NAME when it is an absolute path, else ~/fallback.
Result<fs::path> xdgDir(const char* name, const char* fallback) {
  if (auto v = getEnvPath(name); v && v->is_absolute()) return *v;
  auto home = getEnvPath("HOME");
  if (!home || !home->is_absolute()) return fail(sprintf("no home folder (HOME is not set) to find %s in", fallback));
  return *home / fallback;
}

// The folder exists as a real folder of this user's.
Result<void> ownFolder(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sprintf("%s: %s", dir.string(), std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return fail(sprintf("%s is not a folder", dir.string()));
  if (st.st_uid != ::geteuid()) return fail(sprintf("%s belongs to another user", dir.string()));
  return {};
}

// The runtime folder as the XDG rules want it: a real folder of this user's
// that only this user may open (mode 0700).
bool privateRuntimeFolder(const fs::path& dir) {
  struct stat st {};
  return ownFolder(dir) && ::lstat(dir.c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
}

}  // namespace

Result<fs::path> userConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

Result<fs::path> userScratchDir() {
  // A runtime folder that isn't this user's private one (another user's, after
  // su or sudo; a shared one) is passed over as if it were unset.
  if (auto run = getEnvPath("XDG_RUNTIME_DIR"); run && run->is_absolute() && privateRuntimeFolder(*run)) return *run;
  fs::path cache = TV_TRY(xdgDir("XDG_CACHE_HOME", ".cache"));
  std::error_code ec;
  fs::create_directories(cache, ec);
  fs::path dir = cache / "tarvenhold";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(sprintf("making %s: %s", dir.string(), std::strerror(errno)));
  }
  TV_CHECK(ownFolder(dir));
  if (::chmod(dir.c_str(), 0700) != 0) return fail(sprintf("%s: %s", dir.string(), std::strerror(errno)));
  return dir;
}

std::string programFileName(std::string_view base) { return std::string(base); }

}  // namespace tv::platform
