/*
 * Builds each JSON answer by hand and writes it to standard output. Wide text is turned into UTF-8
 * with the Win32 code-page calls, then escaped into a quoted JSON string. JsonObject appends
 * key:value pairs between braces in the order they are called. printLine adds the newline and
 * writes the bytes, and fail adds an "error" field, prints the line and returns exit code 1.
 */
#include "desktop/testing/wine_probe/json_line.h"

#include <windows.h>

#include <cstdio>

namespace tv::probe {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  // The first call has no buffer and returns the byte count needed; the second fills a string of
  // exactly that size. A conversion that fails returns 0, which gives an empty result.
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring wide(std::string_view utf8Text) {
  if (utf8Text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8Text.data(), static_cast<int>(utf8Text.size()), out.data(), n);
  return out;
}

std::string jsonString(std::string_view utf8Text) {
  std::string out = "\"";
  for (char c : utf8Text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Through UTF-8: a lone surrogate becomes U+FFFD there, so the line stays valid.
std::string jsonString(std::wstring_view text) { return jsonString(utf8(text)); }

std::string jsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
  return out + "]";
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  // A comma goes before every field except the first. Keys are not checked for repeats, so a key
  // given twice appears twice.
  if (!fields_.empty()) fields_ += ',';
  fields_ += jsonString(key);
  fields_ += ':';
  fields_ += json;
  return *this;
}

void printLine(const std::string& json) {
  std::string line = json + "\n";
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  // WriteFile may write less than it was asked to, so the loop resumes at the first byte not yet
  // written. An error or a zero-byte write stops the loop, and the rest of the line is dropped
  // without any notice.
  for (size_t at = 0; at < line.size(); at += written) {
    if (!WriteFile(out, line.data() + at, static_cast<DWORD>(line.size() - at), &written, nullptr) || !written) break;
  }
}

int fail(std::string_view utf8Message) { return fail(JsonObject(), utf8Message); }

int fail(JsonObject object, std::string_view utf8Message) {
  object.text("error", utf8Message);
  printLine(object.str());
  return 1;
}

}  // namespace tv::probe
