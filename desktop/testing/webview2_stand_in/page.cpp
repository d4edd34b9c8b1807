// The web view's page: loading it through the app's resource handlers, and
// what the page does on the test's command.
#include <algorithm>

#include "event_args.h"
#include "resources.h"
#include "test_side.h"
#include "text.h"
#include "web_view.h"

#include "platform/windows/text.h"

namespace tv::desktop::testing::stand_in {
namespace {

// Empty when the variable is unset or does not fit: GetEnvironmentVariableW reports a size of
// MAX_PATH or more when the buffer is too small.
std::wstring environmentVariable(const wchar_t* name) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(name, buf, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

// Where a download of uri lands by default: the user's Downloads folder,
// under the last part of the address's path.
std::wstring downloadPath(const std::wstring& uri) {
  std::wstring path = uri.substr(0, uri.find_first_of(L"?#"));
  std::wstring name = path.substr(path.find_last_of(L'/') + 1);
  if (name.empty() || path.find(L'/') == std::wstring::npos) name = L"download";
  return environmentVariable(L"USERPROFILE") + L"\\Downloads\\" + name;
}

}  // namespace

// Ids start at 1 and only grow, which lets 0 in activeNavigation_ mean that nothing is loading;
// the starting event fires on a later turn, not inside this call.
void WebView::startNavigation(const std::wstring& uri, bool userInitiated) {
  UINT64 id = ++lastNavigation_;
  later([id, uri, userInitiated](WebView& v) { v.raiseNavigationStarting(id, uri, userInitiated); });
}

// Every handler sees the same args object, so cancel holds the last value any handler put.
void WebView::raiseNavigationStarting(UINT64 id, const std::wstring& uri, bool userInitiated) {
  auto args = make<NavigationStartingArgs>(uri, userInitiated, id);
  for (const auto& handler : navigationStarting_.snapshot()) handler->Invoke(sender(), args.get());
  bool cancel = args->cancelled();
  record("navigationStarting",
         {{"uri", platform::narrow(uri)}, {"userInitiated", userInitiated}, {"navigationId", id}, {"cancel", cancel}});
  if (cancel) return;
  // A navigation that goes ahead ends the one still loading.
  if (activeNavigation_ != 0) record("navigationSuperseded", {{"navigationId", activeNavigation_}, {"by", id}});
  activeNavigation_ = id;
  // The document is requested on a later turn, so a navigation started before then replaces this
  // id, and requestDocument returns without loading.
  later([id, uri](WebView& v) { v.requestDocument(id, uri); });
}

void WebView::requestDocument(UINT64 id, const std::wstring& uri) {
  // A superseded navigation ends silently here: no request and no completed event.
  if (id != activeNavigation_) return;
  // The old document is gone from here until the new one exists.
  source_ = uri;
  documentExists_ = false;
  Served served = requestResource(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT);
  later([id, uri, served](WebView& v) { v.completeNavigation(id, uri, served); });
}

void WebView::completeNavigation(UINT64 id, const std::wstring& uri, Served served) {
  // Checked again because a newer navigation may have begun while the document was being served.
  if (id != activeNavigation_) return;
  activeNavigation_ = 0;
  documentExists_ = true;
  // A served 404 is a failure with status UNKNOWN, a served 204 is a success, and nothing served
  // at all reports HOST_NAME_NOT_RESOLVED.
  bool success = served.served && served.status >= 200 && served.status <= 299;
  // Nothing served means the network, and there is none for the app's host.
  auto status = success || served.served ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                         : COREWEBVIEW2_WEB_ERROR_STATUS_HOST_NAME_NOT_RESOLVED;
  // Recorded first, so that what the handlers do follows it in the log.
  record("navigationCompleted", {{"uri", platform::narrow(uri)},
                                 {"success", success},
                                 {"navigationId", id},
                                 {"webErrorStatus", static_cast<int>(status)}});
  auto args = make<NavigationCompletedArgs>(success, status, id);
  for (const auto& handler : navigationCompleted_.snapshot()) handler->Invoke(sender(), args.get());
}

// Handlers run only when some filter matches both the context (or
// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL) and the address; otherwise the request counts as unserved
// without asking anyone.
WebView::Served WebView::requestResource(const std::wstring& uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) {
  bool filtered = std::any_of(filters_.begin(), filters_.end(), [&](const Filter& f) {
    return (f.context == COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL || f.context == context) &&
           wildcardMatch(f.pattern, uri);
  });
  Ref<ICoreWebView2WebResourceResponse> response;
  if (filtered) {
    auto args = make<WebResourceRequestedArgs>(make<Request>(uri), context);
    for (const auto& handler : webResourceRequested_.snapshot()) handler->Invoke(sender(), args.get());
    // Whatever response the handlers left set after the last one returned.
    response = args->response();
  }
  Fields fields{{"uri", platform::narrow(uri)},
                {"context", static_cast<int>(context)},
                {"served", static_cast<bool>(response)}};
  if (!response) {
    record("resource", fields);
    // Returns the default Served, which page code treats as not served.
    return {};
  }
  Served served{true, 0};
  response->get_StatusCode(&served.status);
  LPWSTR reason = nullptr;
  response->get_ReasonPhrase(&reason);
  IStream* content = nullptr;
  response->get_Content(&content);
  // body takes over the reference that get_Content handed out, and frees it on return.
  Ref<IStream> body = Ref<IStream>::adopt(content);
  Ref<Response> own = Response::of(response.get());
  fields["status"] = served.status;
  fields["reason"] = narrowOrEmpty(reason);
  // Headers are recorded only when own is set; otherwise an empty string is logged.
  fields["headers"] = own ? platform::narrow(own->headersText()) : std::string();
  fields["bodyBase64"] = base64(readToEnd(body.get()));
  CoTaskMemFree(reason);
  record("resource", fields);
  return served;
}

void WebView::pageNavigates(const std::wstring& uri) { startNavigation(uri, true); }

void WebView::pagePostsMessage(const std::wstring& json, std::optional<std::wstring> asString,
                               std::optional<std::wstring> source) {
  // With no explicit source, the message comes from the current document's address.
  std::wstring from = source.value_or(source_);
  // Messages are dropped between requestDocument and completeNavigation, when no document exists,
  // or when the settings turn web messages off; the drop is still recorded.
  bool dropped = !documentExists() || !settings_->webMessagesEnabled();
  record("webMessage", {{"message", platform::narrow(asString.value_or(json))},
                        {"json", platform::narrow(json)},
                        {"source", platform::narrow(from)},
                        {"dropped", dropped}});
  if (dropped) return;
  auto args = make<WebMessageReceivedArgs>(from, json, std::move(asString));
  for (const auto& handler : webMessageReceived_.snapshot()) handler->Invoke(sender(), args.get());
}

void WebView::pageOpensWindow(const std::wstring& uri) {
  auto args = make<NewWindowRequestedArgs>(uri);
  for (const auto& handler : newWindowRequested_.snapshot()) handler->Invoke(sender(), args.get());
  record("newWindowRequested",
         {{"uri", platform::narrow(uri)}, {"handled", args->handled()}, {"newWindow", args->hasNewWindow()}});
}

// A fetch only passes through the resource handlers and their recording; nothing reaches the page.
void WebView::pageFetches(const std::wstring& uri) { requestResource(uri, COREWEBVIEW2_WEB_RESOURCE_CONTEXT_SCRIPT); }

void WebView::pageDownloads(const std::wstring& uri) {
  auto handlers = downloadStarting_.snapshot();
  // With no handlers, the event is recorded as not raised and no default path is computed.
  if (handlers.empty()) {
    record("downloadStarting", {{"uri", platform::narrow(uri)}, {"raised", false}, {"cancel", false}});
    return;
  }
  auto args = make<DownloadStartingArgs>(downloadPath(uri));
  for (const auto& handler : handlers) handler->Invoke(sender(), args.get());
  record("downloadStarting", {{"uri", platform::narrow(uri)},
                              {"raised", true},
                              {"cancel", args->cancelled()},
                              {"handled", args->handled()},
                              {"resultFilePath", platform::narrow(args->resultFilePath())}});
}

}  // namespace tv::desktop::testing::stand_in
