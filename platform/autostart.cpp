// The texts of the sign-in entries of both platforms.
#include "platform/autostart.h"

namespace tv::platform {

std::string commandLineProgram(std::string_view cmd) {
  while (!cmd.empty() && (cmd.front() == ' ' || cmd.front() == '\t')) cmd.remove_prefix(1);
  if (!cmd.empty() && cmd.front() == '"') {
    cmd.remove_prefix(1);
    return std::string(cmd.substr(0, cmd.find('"')));
  }
  return std::string(cmd.substr(0, cmd.find_first_of(" \t")));
}

namespace {

// One argument as the Exec key's quoting rules want it.
std::string execWord(std::string_view word) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  bool quoted = word.empty() || word.find_first_of(reserved) != std::string_view::npos;
  if (quoted) out.push_back('"');
  for (char c : word) {
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
    if (c == '%') out.push_back('%');  // a literal percent, not a field code
  }
  if (quoted) out.push_back('"');
  return out;
}

}  // namespace

std::string desktopExec(const std::string& program, const std::vector<std::string>& args) {
  std::string line = execWord(program);
  for (const auto& a : args) {
    line.push_back(' ');
    line += execWord(a);
  }
  // The escapes of every string value of the file come on top of the quoting.
  std::string out;
  for (char c : line) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> desktopExecProgram(std::string_view exec) {
  std::string line;
  for (size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (c == '\\' && i + 1 < exec.size()) {
      char n = exec[++i];
      line.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      continue;
    }
    line.push_back(c);
  }
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return std::nullopt;
  std::string word;
  bool quoted = line[i] == '"';
  if (quoted) ++i;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (quoted && c == '"') return word;
    if (!quoted && (c == ' ' || c == '\t')) break;
    if (quoted && c == '\\' && i + 1 < line.size()) c = line[++i];
    if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') ++i;
    word.push_back(c);
  }
  if (quoted) return std::nullopt;  // no closing quote
  return word;
}

}  // namespace tv::platform
