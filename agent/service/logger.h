// The agent's log: "agent.log" in the data directory and standard error, each
// line beginning with the local date and time ("2024/05/01 14:03:07 "), except
// on standard error when that is the systemd journal, which stamps each line
// itself.
// Lines alike (the same text but for its numbers) that come faster than
// kLogBurst in kLogWindow are held back and later summed up in one line
// "… (and N more like it)"; the file is moved to "agent.log.old" whenever it
// has grown past kLogRotateSize, so that no program that makes the agent log
// can fill the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"

namespace tv {

// The log is rotated, at start and before each line, when "agent.log" is
// larger than this.
inline constexpr std::uintmax_t kLogRotateSize = 5242880;
// Lines alike beyond kLogBurst within kLogWindow of the first are held back.
inline constexpr int kLogBurst = 10;
inline constexpr Duration kLogWindow = std::chrono::minutes(1);

// "Alike": the text with every run of digits taken as one number, except in
// a leading "[membership]" prefix, so that each membership keeps its own.
std::string logLineShape(std::string_view text);

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Writes out the summaries still held back.
  ~Logger();

  // Writes the line with its date and time to the file and to standard
  // error (there without them when it is the journal), each on its own: a
  // failed write to one keeps nothing from the other. Each line is written
  // whole, also from many threads at once.
  void write(std::string_view text);
  // A log function that writes here; it keeps the logger alive.
  Logf logf();

  const std::filesystem::path& file() const { return path_; }

 private:
  friend std::shared_ptr<Logger> newLogger(const std::filesystem::path& dir, Clock& clock);
  // Lines of one shape in the current window.
  struct Shape {
    SysTime windowStart;
    int shown = 0;
    uint64_t held = 0;     // held back in this window
    std::string lastHeld;  // the text of the last one held back
  };
  void open();
  void emit(SysTime at, std::string_view text);
  // Sums up the windows that have ended by now (all of them with force).
  void sumUp(SysTime now, bool force);

  std::mutex mu_;
  std::filesystem::path path_;
  std::ofstream out_;  // closed when "agent.log" could not be opened
  std::uintmax_t size_ = 0;  // of "agent.log" as written
  bool toStderr_ = true;
  bool stampStderr_ = true;  // false when standard error is the journal
  Clock* clock_ = nullptr;
  std::map<std::string, Shape, std::less<>> shapes_;
  SysTime nextSumUp_ = SysTime::max();
};

// Makes the data directory (mode 0700) if needed, moves an "agent.log" larger
// than kLogRotateSize to "agent.log.old" (replacing an older one) and opens
// "agent.log" for appending (mode 0600). When the file can't be opened the
// log goes to standard error alone.
std::shared_ptr<Logger> newLogger(const std::filesystem::path& dir, Clock& clock = realClock());

// "YYYY/MM/DD HH:MM:SS " of the local time at t.
std::string logStamp(SysTime t);

// Whether standard error is a stream to the systemd journal: JOURNAL_STREAM
// ("device:inode", set by systemd for a service whose output goes there) names
// the file standard error is. A child that inherits the variable but writes
// its standard error elsewhere is not.
bool stderrIsJournal();

}  // namespace tv
