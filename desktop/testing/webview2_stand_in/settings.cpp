/*
 * Getters and setters behind the settings object. Each put stores the value and records a
 * "setting" event naming the property; a BOOL is logged as true for any nonzero value.
 */
#include "settings.h"

#include "test_side.h"
#include "text.h"

#include "platform/windows/text.h"

namespace tv::desktop::testing::stand_in {

HRESULT Settings::get(BOOL field, BOOL* out) {
  if (!out) return E_POINTER;
  *out = field;
  return S_OK;
}

HRESULT Settings::put(const char* name, BOOL& field, BOOL value) {
  field = value;
  record("setting", {{"name", name}, {"value", value != FALSE}});
  return S_OK;
}

HRESULT Settings::get_UserAgent(LPWSTR* userAgent) { return coText(userAgent_, userAgent); }

HRESULT Settings::put_UserAgent(LPCWSTR userAgent) {
  // A null agent is refused, and the old one is kept.
  if (!userAgent) return E_INVALIDARG;
  userAgent_ = userAgent;
  record("setting", {{"name", "UserAgent"}, {"value", platform::narrow(userAgent_)}});
  return S_OK;
}

}  // namespace tv::desktop::testing::stand_in
