#include "platform/scheduled_task.h"

namespace tv::platform {

// The Linux main server has no nightly backup, so nothing is ever scheduled.
Result<bool> deleteScheduledTask(std::string_view) { return false; }

}  // namespace tv::platform
