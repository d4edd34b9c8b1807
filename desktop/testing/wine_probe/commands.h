// The probe's commands. Each prints one line of JSON and returns the exit
// code: 0 on success, 1 with an "error" field otherwise.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tv::probe {

// A command's arguments: "--name value" options, "--name" flags and the rest
// in order.
struct Arguments {
  std::map<std::wstring, std::wstring> options;
  std::vector<std::wstring> flags;
  std::vector<std::wstring> positional;

  bool has(const std::wstring& flag) const;
  const std::wstring* option(const std::wstring& name) const;
};

// Splits `args`; `valued` names the options that take a value, `flags` those
// that don't. Anything else starting with "--" is an error.
bool parseArguments(const std::vector<std::wstring>& args, const std::vector<std::wstring>& valued,
                    const std::vector<std::wstring>& flags, Arguments& out, std::string& error);

int windowCommand(const std::vector<std::wstring>& args);
int closeWindowCommand(const std::vector<std::wstring>& args);
int trayClickCommand(const std::vector<std::wstring>& args);
int trayMenuCommand(const std::vector<std::wstring>& args);
int messageBoxCommand(const std::vector<std::wstring>& args);
int resourcesCommand(const std::vector<std::wstring>& args);

}  // namespace tv::probe
