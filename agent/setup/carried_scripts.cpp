#include "agent/setup/carried_scripts.h"

namespace tv {

std::string_view carriedScript(std::string_view name) {
  for (const auto& f : carriedScripts()) {
    if (f.name == name) return f.bytes;
  }
  return {};
}

}  // namespace tv
