// Reads and writes "state.json" in the data directory.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>

#include "agent/engine/state.h"
#include "base/error.h"
#include "base/log.h"

namespace tv {

class StateStore {
 public:
  // logf hears of memberships that a load drops for their slot.
  explicit StateStore(std::filesystem::path dir, Logf logf = {});

  // Reads the file, converting the older single-business layout (which is
  // rewritten at once). Without a file: an empty state, nothing written.
  // A file that can't be decoded is renamed to "state.json.broken-<UTC time>"
  // and the error names it; a file that can't be read at all is left where it
  // is, and saves refuse to write over it until a load succeeds.
  Result<State> Load();
  // Writes the file: a temporary file, flushed to disk, renamed over the old one.
  Result<void> Save(State& st);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<void> saveLocked(State& st);
  // The file's content as a state; *convert when it is in the older layout.
  Result<State> decode(const std::string& bytes, bool* convert);
  // Drops memberships that are not valid; those with a slot out of range or
  // taken by an earlier one are logged.
  void dropInvalid(State& st);
  // Renames the file that failed to decode; the new name.
  Result<std::string> moveAside();

  std::mutex mu_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
  Logf logf_;
  std::optional<Error> unreadable_;  // why the file in place could not be read
};

}  // namespace tv
