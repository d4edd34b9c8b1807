// The web view's settings: every property keeps what was put (all start
// TRUE, as the runtime's do) and each put is recorded.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <WebView2.h>

#include <string>

#include "com.h"

namespace tv::desktop::testing::stand_in {

// Expands to a getter and a setter for Name, both working on the field Name_ and logging Name as
// the setting's name, so each property below needs a field of exactly that name.
#define TV_STAND_IN_BOOL_SETTING(Name)                                                      \
  HRESULT STDMETHODCALLTYPE get_##Name(BOOL* value) override { return get(Name##_, value); } \
  HRESULT STDMETHODCALLTYPE put_##Name(BOOL value) override { return put(#Name, Name##_, value); }

// One object serves all three settings interfaces, with ICoreWebView2Settings3 carrying the
// properties of the other two.
class Settings final : public Object<ICoreWebView2Settings3, IID_ICoreWebView2Settings, IID_ICoreWebView2Settings2,
                                     IID_ICoreWebView2Settings3> {
 public:
  bool webMessagesEnabled() const { return IsWebMessageEnabled_; }

  TV_STAND_IN_BOOL_SETTING(IsScriptEnabled)
  TV_STAND_IN_BOOL_SETTING(IsWebMessageEnabled)
  TV_STAND_IN_BOOL_SETTING(AreDefaultScriptDialogsEnabled)
  TV_STAND_IN_BOOL_SETTING(IsStatusBarEnabled)
  TV_STAND_IN_BOOL_SETTING(AreDevToolsEnabled)
  TV_STAND_IN_BOOL_SETTING(AreDefaultContextMenusEnabled)
  TV_STAND_IN_BOOL_SETTING(AreHostObjectsAllowed)
  TV_STAND_IN_BOOL_SETTING(IsZoomControlEnabled)
  TV_STAND_IN_BOOL_SETTING(IsBuiltInErrorPageEnabled)
  TV_STAND_IN_BOOL_SETTING(AreBrowserAcceleratorKeysEnabled)
  HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* userAgent) override;
  HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR userAgent) override;

 private:
  // Static because the field is passed in, so one pair of helpers serves all ten properties.
  static HRESULT get(BOOL field, BOOL* out);
  // Stores the value before recording it, so the setting takes effect even when the log can't be
  // written.
  static HRESULT put(const char* name, BOOL& field, BOOL value);

  BOOL IsScriptEnabled_ = TRUE;
  BOOL IsWebMessageEnabled_ = TRUE;
  BOOL AreDefaultScriptDialogsEnabled_ = TRUE;
  BOOL IsStatusBarEnabled_ = TRUE;
  BOOL AreDevToolsEnabled_ = TRUE;
  BOOL AreDefaultContextMenusEnabled_ = TRUE;
  BOOL AreHostObjectsAllowed_ = TRUE;
  BOOL IsZoomControlEnabled_ = TRUE;
  BOOL IsBuiltInErrorPageEnabled_ = TRUE;
  BOOL AreBrowserAcceleratorKeysEnabled_ = TRUE;
  // The agent reported until the app puts another.
  std::wstring userAgent_ =
      L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      L"Safari/537.36 Edg/120.0.2210.91";
};

#undef TV_STAND_IN_BOOL_SETTING

}  // namespace tv::desktop::testing::stand_in
