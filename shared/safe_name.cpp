#include "shared/safe_name.h"

namespace tv {
namespace {

// Length in bytes of a Unicode white space character at the start of s, or 0.
size_t unicodeSpace(std::string_view s) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned a = u(0), b = u(1), c = u(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;                 // U+1680
    // U+2000..200A, 2028, 2029, 202F; the bounds keep broken UTF-8 out.
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) {
      return 3;
    }
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;                 // U+205F
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;                 // U+3000
  }
  return 0;
}

bool forbidden(unsigned char c) {
  switch (c) {
    case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
      return true;
    default:
      return c < 32;
  }
}

}  // namespace

std::string safeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool gap = false;
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (forbidden(c) || c == ' ') {
      gap = true;
      ++i;
      continue;
    }
    if (size_t n = unicodeSpace(name.substr(i))) {
      gap = true;
      i += n;
      continue;
    }
    if (gap && !out.empty()) out += ' ';
    gap = false;
    out += static_cast<char>(c);
    ++i;
  }
  if (out.empty()) return "Tarvenhold";
  return out;
}

}  // namespace tv
