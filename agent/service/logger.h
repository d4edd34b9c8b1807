// The agent's log: "agent.log" in the data directory and standard error, each
// line beginning with the local date and time ("2024/05/01 14:03:07 ").
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/log.h"

namespace tv {

// The log is rotated at start when "agent.log" is larger than this.
inline constexpr std::uintmax_t kLogRotateSize = 5242880;

class Logger : public std::enable_shared_from_this<Logger> {
 public:
  // Writes the line with its date and time to the file and to standard
  // error, each on its own: a failed write to one keeps nothing from the
  // other. Each line is written whole, also from many threads at once.
  void write(std::string_view text);
  // A log function that writes here; it keeps the logger alive.
  Logf logf();

  const std::filesystem::path& file() const { return path_; }

 private:
  friend std::shared_ptr<Logger> newLogger(const std::filesystem::path& dir, Clock& clock);
  std::mutex mu_;
  std::filesystem::path path_;
  std::ofstream out_;  // closed when "agent.log" could not be opened
  bool toStderr_ = true;
  Clock* clock_ = nullptr;
};

// Makes the data directory (mode 0700) if needed, moves an "agent.log" larger
// than kLogRotateSize to "agent.log.old" (replacing an older one) and opens
// "agent.log" for appending (mode 0600). When the file can't be opened the
// log goes to standard error alone.
std::shared_ptr<Logger> newLogger(const std::filesystem::path& dir, Clock& clock = realClock());

// "YYYY/MM/DD HH:MM:SS " of the local time at t.
std::string logStamp(SysTime t);

}  // namespace tv
