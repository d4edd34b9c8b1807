// printf-style formatting with the verbs our messages use:
//   %s text, %d integer, %v any value in its plain form (an error as its text),
//   %w an error's text, kept as the cause by errorf, %q a quoted text, %% a percent.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace tv {

struct FormatArg {
  std::string text;          // the plain form
  std::optional<int64_t> integer;
  const Error* error = nullptr;

  FormatArg(const Error& e) : text(e.text()), error(&e) {}
  FormatArg(std::string_view s) : text(s) {}
  FormatArg(const std::string& s) : text(s) {}
  FormatArg(const char* s) : text(s ? s : "") {}
  FormatArg(bool b) : text(b ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  FormatArg(I i) : text(std::to_string(i)), integer(static_cast<int64_t>(i)) {}
  FormatArg(char c) : text(1, c) {}
  FormatArg(double d);
};

// Formats; a verb without an argument prints "%!v(MISSING)", like Go.
std::string vformat(std::string_view fmt, std::initializer_list<FormatArg> args,
                    const Error** wrapped = nullptr);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  return vformat(fmt, {FormatArg(args)...});
}

// An Error with the formatted text; the argument printed by %w becomes its cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  const Error* wrapped = nullptr;
  Error e(vformat(fmt, {FormatArg(args)...}, &wrapped));
  if (wrapped) e.withCause(*wrapped);
  return e;
}

// A text in double quotes with special characters escaped.
std::string quote(std::string_view s);

}  // namespace tv
