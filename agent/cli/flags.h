// Named text flags on the command line: "-name value", "--name value",
// "-name=value" or "--name=value", and switches without a value ("-name"); parsing stops at the first argument that
// is not a flag, and at "--".
#pragma once

#include <map>
#include <span>
#include <string>
#include <vector>

namespace tv::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // A flag that takes a text value, empty by default.
  void add(std::string name, std::string help);
  // A flag that takes no value: get() gives "true" when it is given ("-name",
  // or "-name=true"; "-name=false" leaves it off), else "".
  void addSwitch(std::string name, std::string help);

  enum class Outcome { Parsed, Help, Failed };
  // Parses the arguments; on Help and Failed, message() holds what to print
  // (the failure, if any, then the usage list).
  Outcome parse(std::span<const std::string> args);

  const std::string& get(const std::string& name) const;
  // The arguments after the flags.
  const std::vector<std::string>& rest() const { return rest_; }
  const std::string& message() const { return message_; }
  std::string usage() const;

 private:
  struct Flag {
    std::string help;
    std::string value;
    bool isSwitch = false;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string message_;
};

}  // namespace tv::cli
