#include "base/json.h"

#include <cmath>
#include <limits>
#include <sstream>

namespace tv {

namespace {

// Cuts the quote of the input that follows `marker` in a message to its last
// characters, so that a huge input doesn't make a huge message.
void cutQuote(std::string& what, std::string_view marker) {
  constexpr size_t kQuoted = 40;
  size_t p = what.find(marker);
  if (p == std::string::npos) return;
  size_t start = p + marker.size();
  size_t end = what.find("'; expected ", start);
  if (end == std::string::npos) end = what.size() >= start + 1 && what.back() == '\'' ? what.size() - 1 : what.size();
  if (end > start + kQuoted) what = what.substr(0, start) + "\u2026" + what.substr(end - kQuoted);
}

// nlohmann's text of a reading error, without its "[json.exception.…] " tag.
// It names the byte where reading stopped or the number that doesn't fit.
Error readingError(const Json::exception& e) {
  std::string what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto p = what.find("] "); p != std::string::npos) what.erase(0, p + 2);
  }
  cutQuote(what, "; last read: '");
  cutQuote(what, "number overflow parsing '");
  return Error("invalid JSON: " + what);
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  // Besides syntax errors (parse_error), a number beyond what a double holds
  // (1e400) is reported as out_of_range: both are bad input.
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(readingError(e));
  }
}

Result<Json> parseFirstJson(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // reads one value and stops behind it
    return j;
  } catch (const Json::exception& e) {
    return fail(readingError(e));
  }
}

std::string dumpJson(const OJson& j, bool indent) {
  return j.dump(indent ? 2 : -1, ' ', false, OJson::error_handler_t::replace);
}

static bool sameFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const Json* findKey(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Result<void> readValue(const Json& j, std::string& out) {
  if (!j.is_string()) return fail(std::string("want a text, got ") + j.type_name());
  out = j.get<std::string>();
  return {};
}

Result<void> readValue(const Json& j, int64_t& out) {
  if (j.is_number_integer()) {
    if (j.is_number_unsigned() &&
        j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail("number out of range");
    }
    out = j.get<int64_t>();
    return {};
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 3.0 is an integer written as a float; 3.5 is not.
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return {};
    }
    return fail("want an integer, got a fraction");
  }
  return fail(std::string("want an integer, got ") + j.type_name());
}

Result<void> readValue(const Json& j, bool& out) {
  if (!j.is_boolean()) return fail(std::string("want true or false, got ") + j.type_name());
  out = j.get<bool>();
  return {};
}

Result<void> readValue(const Json& j, std::optional<bool>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  bool b = false;
  TV_CHECK(readValue(j, b));
  out = b;
  return {};
}

Result<void> readValue(const Json& j, Time& out) {
  if (!j.is_string()) return fail(std::string("want a time, got ") + j.type_name());
  out = TV_TRY(parseRFC3339(j.get<std::string>()));
  return {};
}

JsonIn::JsonIn(const Json& j) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = Error(std::string("want an object, got ") + j.type_name());
  }
}

}  // namespace tv
