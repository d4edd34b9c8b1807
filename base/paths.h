// Paths and UTF-8 texts. On Windows a path is wide text and std::string
// conversions use the ANSI code page; these keep names in UTF-8 everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tv {

inline std::filesystem::path pathFromUtf8(std::string_view s) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

inline std::string pathToUtf8(const std::filesystem::path& p) {
  std::u8string u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

}  // namespace tv
