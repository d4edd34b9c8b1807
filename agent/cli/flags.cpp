/*
 * add and addSwitch register flags in a map sorted by name, parse fills in their values and keeps
 * the arguments after the flags, and get, rest, message and usage read the results. Each parse
 * clears rest and message but not the values an earlier parse set.
 */
#include "agent/cli/flags.h"

#include <optional>

#include "base/format.h"

namespace tv::cli {

// Adding a name again replaces its help and resets its value to empty.
void FlagSet::add(std::string name, std::string help) { flags_[std::move(name)] = Flag{std::move(help), {}}; }

void FlagSet::addSwitch(std::string name, std::string help) {
  flags_[std::move(name)] = Flag{std::move(help), {}, true};
}

const std::string& FlagSet::get(const std::string& name) const {
  // An unknown name gives a reference to this static empty string, so get never fails.
  static const std::string empty;
  auto it = flags_.find(name);
  return it == flags_.end() ? empty : it->second.value;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) out += "  -" + name + (f.isSwitch ? "" : " string") + "\n    \t" + f.help + "\n";
  return out;
}

FlagSet::Outcome FlagSet::parse(std::span<const std::string> args) {
  rest_.clear();
  message_.clear();
  size_t i = 0;
  auto failWith = [&](const std::string& msg) {
    message_ = msg + "\n" + usage();
    return Outcome::Failed;
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-", plain words and one-character arguments end the flags and stay in rest.
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and plain words end the flags
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the flags and is dropped
      ++i;
      break;
    }
    std::string body = a.substr(dashes);
    // "---x", "-=x", "--=" and "-" followed only by "=" fail here.
    if (body.empty() || body[0] == '-' || body[0] == '=') return failWith("bad flag syntax: " + a);
    std::string name = body;
    std::optional<std::string> value;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    // -h and -help answer with the usage only when no flag of that name was added; otherwise they
    // parse as that flag.
    if (name == "h" || name == "help") {
      if (!flags_.contains(name)) {
        message_ = usage();
        return Outcome::Help;
      }
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) return failWith("flag provided but not defined: -" + name);
    if (it->second.isSwitch) {
      if (value && *value != "true" && *value != "false") {
        return failWith("bad value for switch -" + name + ": " + *value);
      }
      // An optional compares unequal to "false" when it is empty, so a bare switch, or "=true", is
      // stored as "true".
      it->second.value = value == "false" ? "" : "true";
      continue;
    }
    if (!value) {
      // A text flag given as the last argument has no value to take, as in "-code C -business".
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    it->second.value = *value;
  }
  // i is now past the flags, and past "--" when one ended them.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Parsed;
}

}  // namespace tv::cli
