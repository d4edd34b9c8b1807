// The probe's answers: one line of JSON (UTF-8) on standard output per
// command, the keys in the order they were set.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace tv::probe {

using Json = nlohmann::ordered_json;

// Writes `answer` as one line to standard output. Text that isn't UTF-8
// comes out as U+FFFD, so the line is always valid JSON.
void printLine(const Json& answer);
// Prints {"error": message} and returns the exit code 1.
int fail(std::string_view utf8Message);
// Prints `answer` with an "error" field added and returns 1.
int fail(Json answer, std::string_view utf8Message);

}  // namespace tv::probe
