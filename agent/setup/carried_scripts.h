// The scripts the agent carries inside its program file (agent/setup/scripts),
// byte for byte as they are in the source tree.
#pragma once

#include <span>
#include <string_view>

namespace tv {

struct EmbeddedFile {
  std::string_view name;   // the file name, such as "backup.ps1"
  std::string_view bytes;  // its contents, unchanged
};

// Every carried script, in name order.
std::span<const EmbeddedFile> carriedScripts();

// The bytes of the carried script with the file name; empty when there is none.
std::string_view carriedScript(std::string_view name);

}  // namespace tv
