/*
 * Text helpers: UTF-16 to UTF-8 with a null guard, base64 encoding, HRESULTs as eight hex digits,
 * JSON string literals, strings copied into CoTaskMemAlloc memory for the caller to free, and
 * wildcard matching with '*' and '?'.
 */
#include "text.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/windows/text.h"

namespace tv::desktop::testing::stand_in {

std::string narrowOrEmpty(const wchar_t* text) { return text ? platform::narrow(text) : std::string(); }

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four output characters for every started group of three bytes; for example, 5 bytes give
  // (5+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint8_t(bytes[i]) << 16 | uint8_t(bytes[i + 1]) << 8 | uint8_t(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(v >> shift) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // A tail of one or two bytes is shifted as if a third byte followed. For "hello", the tail
    // "lo" encodes as "bG8=".
    uint32_t v = uint8_t(bytes[i]) << 16 | (rest == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string hresultText(HRESULT hr) {
  char buf[16];
  // Cast to uint32_t first, so a negative HRESULT prints as its unsigned bits rather than
  // sign-extended.
  std::snprintf(buf, sizeof buf, "0x%08lX", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return buf;
}

std::wstring jsonString(std::wstring_view text) {
  return platform::widen(
      nlohmann::json(platform::narrow(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

HRESULT coText(std::wstring_view text, LPWSTR* out) {
  if (!out) return E_POINTER;
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!p) return E_OUTOFMEMORY;
  std::memcpy(p, text.data(), text.size() * sizeof(wchar_t));
  p[text.size()] = L'\0';
  *out = p;
  return S_OK;
}

bool wildcardMatch(std::wstring_view pattern, std::wstring_view text) {
  // Greedy with one backtrack point: the last '*' seen.
  size_t p = 0, t = 0, star = std::wstring_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == L'*') {
      // Remembers where the star is and the text position it began matching from; on a later
      // mismatch, the star swallows one more character.
      star = p++;
      mark = t;
    } else if (star != std::wstring_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace tv::desktop::testing::stand_in
