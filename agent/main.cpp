// tarvenhold-agent: the background service and its command line.
#include "agent/cli/cli.h"
#include "platform/console.h"
#include "platform/program_file.h"

int main(int argc, char** argv) {
  // A reader of our output that goes away (a closed terminal, "| head")
  // must not end the service: the log file still gets every line.
  tv::platform::ignoreBrokenPipe();
  return tv::cli::run(tv::platform::programArguments(argc, argv));
}
