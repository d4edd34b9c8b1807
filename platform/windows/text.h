// Text helpers for the Windows implementations.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tv::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);
// The system's text for an error code, without the trailing line break.
std::string systemMessage(DWORD err);

}  // namespace tv::platform
