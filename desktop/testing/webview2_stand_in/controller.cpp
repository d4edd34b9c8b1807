/*
 * Implements the controller over a WebView that it creates on construction and registers as the
 * commands' target. After Close, the setters, MoveFocus, NotifyParentWindowPositionChanged and
 * get_CoreWebView2 all answer kClosed, while the other getters keep returning the stored values.
 */
#include "controller.h"

#include "commands.h"
#include "test_side.h"

namespace tv::desktop::testing::stand_in {
namespace {

// The result each guarded member returns once the controller is closed.
const HRESULT kClosed = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);

}  // namespace

Controller::Controller(Ref<ICoreWebView2Environment> environment, HWND parent, HWND dispatcher)
    : view_(make<WebView>(std::move(environment), dispatcher)), parent_(parent) {
  attachView(view_.get(), dispatcher);
}

// The view is closed here even when Close already closed it.
Controller::~Controller() { view_->close(); }

HRESULT Controller::get_IsVisible(BOOL* visible) {
  if (!visible) return E_POINTER;
  *visible = visible_;
  return S_OK;
}

HRESULT Controller::put_IsVisible(BOOL visible) {
  if (closed_) return kClosed;
  visible_ = visible;
  record("visible", {{"value", visible != FALSE}});
  return S_OK;
}

HRESULT Controller::get_Bounds(RECT* bounds) {
  if (!bounds) return E_POINTER;
  *bounds = bounds_;
  return S_OK;
}

HRESULT Controller::put_Bounds(RECT bounds) {
  if (closed_) return kClosed;
  bounds_ = bounds;
  record("bounds", {{"left", bounds.left}, {"top", bounds.top}, {"right", bounds.right}, {"bottom", bounds.bottom}});
  return S_OK;
}

HRESULT Controller::MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
  if (closed_) return kClosed;
  record("moveFocus", {{"reason", static_cast<int>(reason)}});
  return S_OK;
}

HRESULT Controller::get_ParentWindow(HWND* parent) {
  if (!parent) return E_POINTER;
  *parent = parent_;
  return S_OK;
}

HRESULT Controller::put_ParentWindow(HWND parent) {
  if (closed_) return kClosed;
  parent_ = parent;
  return S_OK;
}

HRESULT Controller::NotifyParentWindowPositionChanged() { return closed_ ? kClosed : S_OK; }

HRESULT Controller::Close() {
  // A second Close succeeds without closing or recording again, so "close" appears once in the
  // log.
  if (closed_) return S_OK;
  closed_ = true;
  view_->close();
  record("close");
  return S_OK;
}

HRESULT Controller::get_CoreWebView2(ICoreWebView2** view) {
  if (!view) return E_POINTER;
  // The out pointer is cleared so that a caller ignoring the result does not use a stale value.
  if (closed_) {
    *view = nullptr;
    return kClosed;
  }
  return view_.copyTo(view);
}

}  // namespace tv::desktop::testing::stand_in
