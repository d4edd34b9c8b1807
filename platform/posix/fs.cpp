#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/random.h"

namespace tv::platform {
namespace fs = std::filesystem;

namespace {

Error sysError(std::string_view op, const fs::path& p, int err) {
  ErrorKind kind = err == ENOENT                  ? ErrorKind::NotFound
                  : err == EACCES || err == EPERM ? ErrorKind::PermissionDenied
                                                  : ErrorKind::Other;
  return Error(std::string(op) + " " + p.string() + ": " + std::strerror(err), kind);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

Result<void> writeAll(int fd, std::string_view bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// Deletes one entry and, for a real folder, what is inside; keeps the first failure.
void removeEntry(const fs::path& path, std::optional<Error>& first) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT && !first) first = sysError("lstat", path, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::vector<fs::path> children;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec && !first) first = Error("listing " + path.string() + ": " + ec.message());
    for (const auto& child : children) removeEntry(child, first);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT && !first) first = sysError("deleting", path, errno);
    return;
  }
  // A symbolic link goes itself: unlink never follows it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && !first) first = sysError("deleting", path, errno);
}

}  // namespace

Result<std::string> readFile(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> writeFileSynced(const fs::path& path, std::string_view bytes, int mode) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(sysError("open", path, errno));
  TV_CHECK(writeAll(fd.get(), bytes, path));
  if (::fsync(fd.get()) != 0) return fail(sysError("sync", path, errno));
  if (::close(fd.release()) != 0) return fail(sysError("close", path, errno));
  return {};
}

Result<void> replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return fail(Error("rename " + from.string() + " " + to.string() + ": " + std::strerror(err)));
  }
  // The rename itself lives in the folder: flush it too.
  fs::path dir = to.parent_path();
  if (dir.empty()) dir = ".";
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(sysError("sync", dir, errno));
  return {};
}

Result<void> makeDirs(const fs::path& path, int mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error("mkdir " + path.string() + ": not a directory"));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) TV_CHECK(makeDirs(parent, mode));
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return fail(sysError("mkdir", path, errno));
  }
  return {};
}

Result<void> writeFileReplacing(const fs::path& path, std::string_view bytes, int mode) {
  fs::path fresh = TV_TRY(freshName(path));
  Fd fd(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return fail(sysError("creating", fresh, errno));
  auto written = [&]() -> Result<void> {
    // The mode as asked, whatever the umask took away.
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(sysError("chmod", fresh, errno));
    TV_CHECK(writeAll(fd.get(), bytes, fresh));
    if (::fsync(fd.get()) != 0) return fail(sysError("sync", fresh, errno));
    if (::close(fd.release()) != 0) return fail(sysError("close", fresh, errno));
    return replaceFile(fresh, path);
  }();
  if (!written) ::unlink(fresh.c_str());
  return written;
}

Result<void> removeTree(const fs::path& path) {
  std::optional<Error> first;
  removeEntry(path, first);
  if (first) return fail(*first);
  return {};
}

}  // namespace tv::platform
