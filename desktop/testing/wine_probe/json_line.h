// The probe's answers: one line of JSON on standard output, written by hand.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv::probe {

std::string utf8(std::wstring_view text);
std::wstring wide(std::string_view utf8Text);

// A JSON string for UTF-8 text, quotes included.
std::string jsonString(std::string_view utf8Text);
std::string jsonString(std::wstring_view text);
// A JSON array of values that are already JSON.
std::string jsonArray(const std::vector<std::string>& values);

// An object built field by field, in order.
class JsonObject {
 public:
  JsonObject& raw(std::string_view key, std::string_view json);
  JsonObject& text(std::string_view key, std::wstring_view value) { return raw(key, jsonString(value)); }
  JsonObject& text(std::string_view key, std::string_view utf8Value) { return raw(key, jsonString(utf8Value)); }
  JsonObject& boolean(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  JsonObject& number(std::string_view key, long long value) { return raw(key, std::to_string(value)); }
  std::string str() const { return "{" + fields_ + "}"; }

 private:
  std::string fields_;
};

// Writes the line, bytes unchanged, to standard output.
void printLine(const std::string& json);
// Prints {"error": message} and returns the exit code 1.
int fail(std::string_view utf8Message);
// Prints `object` with an "error" field added and returns 1.
int fail(JsonObject object, std::string_view utf8Message);

}  // namespace tv::probe
