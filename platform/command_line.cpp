#include "platform/process.h"

namespace tv::platform {

namespace {

void appendArg(std::string& cmd, std::string_view a) {
  if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    cmd.append(a);
    return;
  }
  cmd.push_back('"');
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the
    // quote itself escaped.
    cmd.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
    slashes = 0;
    cmd.push_back(c);
  }
  // Before the closing quote, too.
  cmd.append(slashes * 2, '\\');
  cmd.push_back('"');
}

}  // namespace

std::string windowsCommandLine(const std::string& program, const std::vector<std::string>& args) {
  // The program's own name is read up to the closing quote, without escapes.
  std::string cmd = "\"" + program + "\"";
  for (const auto& a : args) {
    cmd.push_back(' ');
    appendArg(cmd, a);
  }
  return cmd;
}

std::string windowsArguments(const std::vector<std::string>& args) {
  std::string cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) cmd.push_back(' ');
    appendArg(cmd, args[i]);
  }
  return cmd;
}

}  // namespace tv::platform
