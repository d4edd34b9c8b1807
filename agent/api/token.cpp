// The API address and the administrator token file.
#include <array>

#include "agent/api/api.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/random.h"

namespace tv {
namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenFile = "admin.token";
constexpr size_t kTokenBytes = 32;

}  // namespace

std::string apiAddr() { return platform::getEnv("TARVENHOLD_API").value_or("127.0.0.1:47800"); }

std::optional<int64_t> apiPort() {
  std::string addr = apiAddr();
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos || colon + 1 == addr.size() || addr.size() - colon > 6) return std::nullopt;
  int64_t port = 0;
  for (char c : addr.substr(colon + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

Result<std::string> ensureAdminToken(const fs::path& dataDir) {
  // A fresh token at every start, never the one found in the folder: a file
  // that another account put there before the folder was ours (or a copy of
  // the token that got out) would otherwise stay a credential for good. The
  // command line reads the file anew for every request.
  const fs::path file = dataDir / kTokenFile;
  std::array<std::byte, kTokenBytes> raw{};
  TV_CHECK(platform::secureRandom(raw));
  std::string token = hexText(raw);

  TV_CHECK(platform::makeDirs(dataDir, 0700));
  // A file of its own, made with owner-only rights and then renamed over the
  // old one: an old file's looser rights never carry over to the new token.
  const fs::path tmp = dataDir / (std::string(kTokenFile) + ".new");
  std::error_code ec;
  fs::remove(tmp, ec);
  auto written = platform::writeFileSynced(tmp, token, 0600);
  if (written) written = platform::replaceFile(tmp, file);
  if (!written) {
    fs::remove(tmp, ec);
    return fail(written.error());
  }
  return token;
}

Result<std::string> readAdminToken(const fs::path& dataDir) {
  const fs::path file = dataDir / kTokenFile;
  auto content = platform::readFile(file);
  if (!content) {
    if (content.error().is(ErrorKind::PermissionDenied)) {
      return fail(Error("administrator permission is needed").withCause(content.error()));
    }
    return fail(content.error());
  }
  return std::string(trimSpace(*content));
}

}  // namespace tv
