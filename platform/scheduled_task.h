// Tasks of the system's task scheduler.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tv::platform {

// Deletes the scheduled task with that name from the scheduler's top folder.
// True when a task was deleted, false when there was none. Only Windows has
// them: elsewhere there is never one.
Result<bool> deleteScheduledTask(std::string_view name);

}  // namespace tv::platform
