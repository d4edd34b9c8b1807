#include "agent/service/logger.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/time.h"
#include "platform/env.h"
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

bool stderrIsJournal() {
#ifdef _WIN32
  return false;
#else
  auto value = platform::getEnv("JOURNAL_STREAM");
  if (!value) return false;
  // Two decimal numbers, "device:inode", and nothing else.
  const char* p = value->data();
  const char* end = p + value->size();
  unsigned long long dev = 0, ino = 0;
  auto [afterDev, e1] = std::from_chars(p, end, dev);
  if (e1 != std::errc() || afterDev == end || *afterDev != ':') return false;
  auto [afterIno, e2] = std::from_chars(afterDev + 1, end, ino);
  if (e2 != std::errc() || afterIno != end) return false;
  struct stat st{};
  if (fstat(STDERR_FILENO, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
#endif
}

namespace {

// Shapes tracked at most; lines of further shapes are written as they come.
constexpr size_t kMaxShapes = 1024;

}  // namespace

std::string logLineShape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close != std::string_view::npos) {
      out.append(text.substr(0, close + 1));
      i = close + 1;
    }
  }
  bool inNumber = false;
  for (; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (digit && !inNumber) out += '#';
    if (!digit) out += text[i];
    inNumber = digit;
  }
  return out;
}

Logger::~Logger() {
  std::lock_guard lock(mu_);
  sumUp(clock_ ? clock_->now() : SysTime{}, true);
}

void Logger::open() {
  std::error_code ec;
  if (!fs::exists(path_, ec)) (void)platform::writeFileSynced(path_, "", 0600);
  out_.open(path_, std::ios::out | std::ios::app | std::ios::binary);
  size_ = out_.is_open() ? fs::file_size(path_, ec) : 0;
  if (ec) size_ = 0;
}

void Logger::emit(SysTime at, std::string_view text) {
  std::string line = logStamp(at);
  const size_t stampSize = line.size();
  line.append(text);
  line += '\n';
  if (out_.is_open() && size_ > kLogRotateSize) {
    // Past the limit: this generation becomes the old one, a new file begins.
    out_.close();
    fs::path old = path_;
    old += ".old";
    (void)platform::replaceFile(path_, old);
    open();
  }
  if (out_.is_open()) {
    out_.clear();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.flush();
    size_ += line.size();
  }
  if (toStderr_) {
    // The journal stamps each line as it comes.
    std::string_view shown = stampStderr_ ? std::string_view(line) : std::string_view(line).substr(stampSize);
    std::fwrite(shown.data(), 1, shown.size(), stderr);
    std::fflush(stderr);
  }
}

void Logger::sumUp(SysTime now, bool force) {
  if (!force && now < nextSumUp_) return;
  nextSumUp_ = SysTime::max();
  for (auto it = shapes_.begin(); it != shapes_.end();) {
    Shape& sh = it->second;
    SysTime ends = sh.windowStart + kLogWindow;
    if (!force && now < ends) {
      nextSumUp_ = std::min(nextSumUp_, ends);
      ++it;
      continue;
    }
    if (sh.held == 1) emit(now, sh.lastHeld);
    if (sh.held > 1) emit(now, sh.lastHeld + " (and " + std::to_string(sh.held - 1) + " more like it)");
    it = shapes_.erase(it);
  }
}

void Logger::write(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  SysTime now = clock_->now();
  std::string shape = logLineShape(text);
  std::lock_guard lock(mu_);
  sumUp(now, false);
  auto it = shapes_.find(shape);
  if (it == shapes_.end()) {
    if (shapes_.size() >= kMaxShapes) {
      emit(now, text);
      return;
    }
    it = shapes_.emplace(std::move(shape), Shape{.windowStart = now}).first;
    nextSumUp_ = std::min(nextSumUp_, now + kLogWindow);
  }
  Shape& sh = it->second;
  if (sh.shown < kLogBurst) {
    ++sh.shown;
    emit(now, text);
    return;
  }
  ++sh.held;
  sh.lastHeld.assign(text);
}

Logf Logger::logf() {
  // The sink shares ownership: the engine's tasks may log until they end.
  return Logf([self = shared_from_this()](std::string_view line) { self->write(line); });
}

std::shared_ptr<Logger> newLogger(const fs::path& dir, Clock& clock) {
  auto log = std::shared_ptr<Logger>(new Logger());
  log->clock_ = &clock;
  log->path_ = dir / "agent.log";
  log->stampStderr_ = !stderrIsJournal();
  if (!platform::makeDirs(dir, 0700)) return log;

  std::error_code ec;
  auto size = fs::file_size(log->path_, ec);
  if (!ec && size > kLogRotateSize) {
    fs::path old = log->path_;
    old += ".old";
    (void)platform::replaceFile(log->path_, old);
  }
  log->open();
  return log;
}

}  // namespace tv
