// Text helpers.
#pragma once

#include <string>
#include <string_view>

namespace tv {

// Without white space at either end.
std::string_view trimSpace(std::string_view s);
// A system's message in the agent's style: "Connection refused" becomes
// "connection refused"; a first word in capitals ("TLS ...") stays.
std::string lowerFirst(std::string text);
// Equal under simple Unicode case folding (UTF-8 texts).
bool equalFold(std::string_view a, std::string_view b);

}  // namespace tv
