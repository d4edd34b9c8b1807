#include "base/format.h"

#include <cstdio>

namespace tv {

FormatArg::FormatArg(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  text = buf;
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string vformat(std::string_view fmt, std::initializer_list<FormatArg> args,
                    const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'q': out += quote(a.text); break;
      case 'w':
        if (wrapped && a.error && !*wrapped) *wrapped = a.error;
        out += a.text;
        break;
      default: out += a.text; break;  // s, d, v
    }
  }
  for (; next != args.end(); ++next) {
    out += "%!(EXTRA ";
    out += next->text;
    out += ')';
  }
  return out;
}

}  // namespace tv
