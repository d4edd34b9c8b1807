// JSON helpers over nlohmann/json. Writing uses ordered_json so that keys keep
// the order of the records; reading ignores unknown keys and matches key names
// without regard to letter case (an exact match wins).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/time.h"

namespace tv {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The whole text as one JSON value. Any fault of the input, a number beyond
// a double (1e400) included, is an error "invalid JSON: …"; nothing throws.
Result<Json> parseJson(std::string_view text);
// The first JSON value of the text; what follows it is not looked at.
Result<Json> parseFirstJson(std::string_view text);
// Two-space indent when indent is true, compact otherwise; invalid UTF-8 is replaced.
std::string dumpJson(const OJson& j, bool indent);

// The value of a key of an object, exact name first, then any letter case.
const Json* findKey(const Json& obj, std::string_view key);

// Readers of one value; absent and null values leave the target unchanged.
Result<void> readValue(const Json& j, std::string& out);
Result<void> readValue(const Json& j, int64_t& out);
Result<void> readValue(const Json& j, bool& out);
Result<void> readValue(const Json& j, Time& out);
Result<void> readValue(const Json& j, std::optional<bool>& out);

// A list: null (or absent) is "never filled" (nullopt), [] is an empty list.
template <class T>
Result<void> readValue(const Json& j, std::optional<std::vector<T>>& out);

// Reads the fields of one object in turn; the first failure is kept.
class JsonIn {
 public:
  explicit JsonIn(const Json& j);

  template <class T>
  JsonIn& get(std::string_view key, T& out) {
    if (!err_ && obj_) {
      if (const Json* v = findKey(*obj_, key); v && !v->is_null()) {
        if (auto r = readValue(*v, out); !r) err_ = Error::wrap(std::string("field ") + std::string(key), r.error());
      }
    }
    return *this;
  }
  Result<void> result() const {
    if (err_) return fail(*err_);
    return {};
  }

 private:
  const Json* obj_ = nullptr;
  std::optional<Error> err_;
};

template <class T>
Result<void> readValue(const Json& j, std::optional<std::vector<T>>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_array()) return fail(std::string("want a list, got ") + j.type_name());
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    if (!e.is_null()) TV_CHECK(readValue(e, item));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

// A list for writing: null when never filled.
template <class T, class F>
OJson listJson(const std::optional<std::vector<T>>& list, F&& each) {
  if (!list) return nullptr;
  OJson a = OJson::array();
  for (const auto& e : *list) a.push_back(each(e));
  return a;
}

}  // namespace tv
