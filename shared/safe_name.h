#pragma once

#include <string>
#include <string_view>

namespace tv {

// Turns a business or server name into a part of a file name: characters that
// Windows forbids in names and control characters become spaces, runs of white
// space collapse to one space, and an empty result becomes "Tarvenhold".
std::string safeName(std::string_view name);

}  // namespace tv
