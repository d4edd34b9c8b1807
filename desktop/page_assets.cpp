#include "desktop/page_assets.h"

#include <span>

#include "agent/setup/carried_scripts.h"

namespace tv {
// Generated at build time from the frontend folder and desktop/icon.
std::span<const EmbeddedFile> frontendFiles();
std::span<const EmbeddedFile> appIcons();
}  // namespace tv

namespace tv::desktop {
namespace {

// The page's link to the app. A rejected call reaches the page as the
// error's text and becomes an Error here; "state" events go to the one
// listener the page registers.
constexpr std::string_view kRuntime = R"js(// The Tarvenhold app's runtime module, served by the app itself.
const native = window.__tarvenholdCall;
let stateListener = null;

window.__tarvenholdEvent = (name, value) => {
  if (name === 'state' && stateListener) stateListener(value);
};

export function call(method, ...args) {
  if (typeof native !== 'function') return Promise.reject(new Error('the app is not reachable'));
  return native(method, ...args).then(
    (value) => (value === undefined ? null : value),
    (reason) => {
      throw new Error(typeof reason === 'string' ? reason : String(reason && reason.message ? reason.message : reason));
    });
}

export function onState(callback) {
  stateListener = typeof callback === 'function' ? callback : null;
}
)js";

std::string contentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".png")) return "image/png";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string_view icon(std::string_view name) {
  for (const auto& f : appIcons()) {
    if (f.name == name) return f.bytes;
  }
  return {};
}

}  // namespace

std::optional<platform::ShellAsset> pageAsset(std::string_view path) {
  if (path == kRuntimePath) return platform::ShellAsset{kRuntime, contentType(path)};
  if (path == "/") path = "/index.html";
  if (!path.starts_with("/")) return std::nullopt;
  path.remove_prefix(1);
  for (const auto& f : frontendFiles()) {
    if (f.name == path) return platform::ShellAsset{f.bytes, contentType(path)};
  }
  return std::nullopt;
}

std::string_view runtimeModule() { return kRuntime; }
std::string_view trayIconPng() { return icon("tarvenhold.png"); }
std::string_view trayIconIco() { return icon("tarvenhold.ico"); }

}  // namespace tv::desktop
