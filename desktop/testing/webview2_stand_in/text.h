// Text helpers: UTF-8 and UTF-16, base64, HRESULTs as text, and strings
// handed to the app in CoTaskMemAlloc'd memory.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tv::desktop::testing::stand_in {

std::string utf8(std::wstring_view wide);
// A null pointer is the empty text.
std::string utf8(const wchar_t* wide);
std::wstring widen(std::string_view utf8);
std::string base64(std::string_view bytes);
// "0x80010106": eight hex digits, as the event log writes results.
std::string hresultText(HRESULT hr);
// The text as a JSON string literal, quotes included.
std::wstring jsonString(std::wstring_view text);
// Copies text into memory from CoTaskMemAlloc for an out parameter.
HRESULT coText(std::wstring_view text, LPWSTR* out);
// Whether text matches a pattern where '*' is any run of characters and '?' any one.
bool wildcardMatch(std::wstring_view pattern, std::wstring_view text);

}  // namespace tv::desktop::testing::stand_in
