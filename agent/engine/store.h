// Reads and writes "state.json" in the data directory.
#pragma once

#include <filesystem>
#include <mutex>

#include "agent/engine/state.h"
#include "base/error.h"

namespace tv {

class StateStore {
 public:
  explicit StateStore(std::filesystem::path dir);

  // Reads the file, converting the older single-business layout (which is
  // rewritten at once). Without a file: an empty state, nothing written.
  Result<State> Load();
  // Writes the file: a temporary file, flushed to disk, renamed over the old one.
  Result<void> Save(State& st);

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  Result<void> saveLocked(State& st);

  std::mutex mu_;
  std::filesystem::path dir_;
  std::filesystem::path path_;
};

}  // namespace tv
