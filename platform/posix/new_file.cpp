#include "platform/new_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv::platform {

Result<void> createNewFile(const std::filesystem::path& path, std::string_view bytes, int mode) {
  auto sysError = [&](std::string_view step) {
    return Error(std::string(step) + " " + path.string() + ": " + std::strerror(errno));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(sysError("creating"));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = sysError("writing");
      ::close(fd);
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(sysError("closing"));
  return {};
}

}  // namespace tv::platform
