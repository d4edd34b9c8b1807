/*
 * Decides whether this run may use TARVENHOLD_DIR and TARVENHOLD_API, and empties both when it may
 * not.
 */
#include "agent/cli/environment.h"

#include "platform/env.h"

namespace tv::cli {

bool honoursTestVariables(std::string_view command, bool elevated, bool devBuild) {
  if (devBuild || !elevated) return true;
  // For an elevated release run, every command other than these, the empty one included, gives
  // false.
  return command == "run" || command == "status";
}

void applyVariableRule(std::string_view command, bool elevated, bool devBuild) {
  if (honoursTestVariables(command, elevated, devBuild)) return;
  platform::setEnv("TARVENHOLD_DIR", "");
  platform::setEnv("TARVENHOLD_API", "");
}

}  // namespace tv::cli
