// The page's calls of Bridge methods by name: the arguments arrive as a JSON
// array, the result leaves as JSON ("null" for a method that gives nothing).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/bridge.h"

namespace tv::desktop {

// Runs the method on the calling thread (it may wait seconds, or for an
// administrator without a time limit). An unknown method or arguments of the
// wrong number or kind give an error that names the method.
Result<std::string> callBridge(Bridge& bridge, std::string_view method, std::string_view argsJson);

}  // namespace tv::desktop
