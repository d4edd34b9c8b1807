// What the fuzz targets share: a check that aborts with a message (the
// fuzzer then keeps the input), a folder of the process's own, and the
// splitting of one input into parts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <random>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                       \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      __VA_OPT__(std::fprintf(stderr, __VA_ARGS__); std::fprintf(stderr, "\n");)    \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace tv::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// An empty folder under the temporary folder, the same one for the whole
// process and emptied on every call; removed when the process ends normally.
inline const std::filesystem::path& freshFolder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::random_device rd;
      path = std::filesystem::temp_directory_path() /
             ("tarvenhold-fuzz-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  std::error_code ec;
  std::filesystem::remove_all(folder.path, ec);
  std::filesystem::create_directories(folder.path);
  return folder.path;
}

// The parts of an input between lines that hold only the separator.
inline std::vector<std::string_view> splitParts(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  std::string mark = "\n" + std::string(separator) + "\n";
  while (true) {
    size_t at = text.find(mark);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + mark.size());
  }
  parts.push_back(text);
  return parts;
}

}  // namespace tv::fuzz
