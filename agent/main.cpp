// tarvenhold-agent: the background service and its command line.
#include "agent/cli/cli.h"
#include "platform/program_file.h"

int main(int argc, char** argv) { return tv::cli::run(tv::platform::programArguments(argc, argv)); }
