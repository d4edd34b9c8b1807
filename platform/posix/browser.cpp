#include "platform/browser.h"

#include "platform/posix/spawn.h"

namespace tv::platform {

Result<void> openInBrowser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return fail("not a web address");
  if (auto xdg = posix::findProgram("xdg-open"); !xdg.empty()) return posix::startDetached({xdg.string(), url});
  if (auto gio = posix::findProgram("gio"); !gio.empty()) return posix::startDetached({gio.string(), "open", url});
  return fail("no program to open web addresses with (xdg-open or gio) is installed");
}

}  // namespace tv::platform
