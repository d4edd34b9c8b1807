#include "agent/service/logger.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "base/time.h"
#include "platform/fs.h"
#include "platform/host.h"

namespace tv {
namespace fs = std::filesystem;

std::string logStamp(SysTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int offset = platform::localOffsetMinutes(secs.time_since_epoch().count());
  // "2024-05-01T14:03:07…" in local time, to "2024/05/01 14:03:07 ".
  std::string s = formatRFC3339(Time::fromSys(secs, offset)).substr(0, 19);
  s[4] = s[7] = '/';
  s[10] = ' ';
  return s + ' ';
}

void Logger::write(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line = logStamp(clock_->now());
  line.append(text);
  line += '\n';
  std::lock_guard lock(mu_);
  if (out_.is_open()) {
    out_.clear();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
  }
  if (toStderr_) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

Logf Logger::logf() {
  // The sink shares ownership: the engine's tasks may log until they end.
  return Logf([self = shared_from_this()](std::string_view line) { self->write(line); });
}

std::shared_ptr<Logger> newLogger(const fs::path& dir, Clock& clock) {
  auto log = std::shared_ptr<Logger>(new Logger());
  log->clock_ = &clock;
  log->path_ = dir / "agent.log";
  if (!platform::makeDirs(dir, 0700)) return log;

  std::error_code ec;
  auto size = fs::file_size(log->path_, ec);
  if (!ec && size > kLogRotateSize) {
    fs::path old = log->path_;
    old += ".old";
    (void)platform::replaceFile(log->path_, old);
  }
  if (!fs::exists(log->path_, ec)) (void)platform::writeFileSynced(log->path_, "", 0600);
  log->out_.open(log->path_, std::ios::out | std::ios::app | std::ios::binary);
  return log;
}

}  // namespace tv
