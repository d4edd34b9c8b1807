// The agent's log function: printf-style, one whole line per call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/format.h"

namespace tv {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;

  Logf() = default;
  explicit Logf(Sink sink) : sink_(std::move(sink)) {}

  template <class... A>
  void operator()(std::string_view fmt, const A&... args) const {
    if (sink_) sink_(sprintf(fmt, args...));
  }
  // A line that is already formatted.
  void line(std::string_view text) const {
    if (sink_) sink_(text);
  }
  explicit operator bool() const { return static_cast<bool>(sink_); }

 private:
  Sink sink_;
};

}  // namespace tv
