// Text helpers the platform's text.h has no counterpart for: base64, HRESULTs
// as text, and strings handed to the app in CoTaskMemAlloc'd memory. UTF-8
// and UTF-16 are the platform's widen and narrow.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tv::desktop::testing::stand_in {

// A string the app passed in as UTF-8; a null pointer is the empty text.
std::string narrowOrEmpty(const wchar_t* text);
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
