#include "platform/program_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tv::platform {
namespace fs = std::filesystem;

Result<fs::path> executablePath() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(std::string("finding this program's file: ") + std::strerror(errno));
  if (static_cast<size_t>(n) >= buf.size()) return fail("finding this program's file: path too long");
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

std::vector<std::string> programArguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool sameFile(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace tv::platform
