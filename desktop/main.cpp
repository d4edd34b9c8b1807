// Tarvenhold, the desktop app: a window showing the page and a tray icon.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/app.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = tv::desktop::runApp(tv::desktop::appOptions(args));
  std::fflush(stdout);
  std::fflush(stderr);
  // Page calls may still wait for an administrator on other threads: the
  // process ends now, without tearing down what they use.
  std::_Exit(code);
}
