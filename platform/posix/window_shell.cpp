// The window shell on Linux: a GtkApplication (its D-Bus name keeps one
// instance per session and hands a second start over), our own GtkWindow with
// the web view in it, the page served through the "tarvenhold" URI scheme,
// and an application indicator as the tray icon. The only file that includes
// GTK and WebKitGTK: it is slow to compile.
#include "platform/window_shell.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "platform/fs.h"
#include "platform/user_folders.h"
#include "webview/webview.h"

namespace tv::platform {
namespace {

constexpr const char* kScheme = "tarvenhold";
constexpr const char* kOrigin = "tarvenhold://app/";


class GtkShell final : public WindowShell {
 public:
  explicit GtkShell(ShellOptions opts) : opts_(std::move(opts)) {}

  Result<int> run() override {
    uiThread_ = std::this_thread::get_id();
    if (!gtk_init_check(nullptr, nullptr)) return fail("can't open the display");
    app_ = gtk_application_new(opts_.appId.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    g_set_application_name(opts_.name.c_str());
    g_signal_connect(app_, "startup", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->startup();
                     }),
                     this);
    g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                       static_cast<GtkShell*>(self)->activate();
                     }),
                     this);
    char arg0[] = "tarvenhold";
    char* argv[] = {arg0, nullptr};
    int status = g_application_run(G_APPLICATION(app_), 1, argv);
    if (!failure_.empty()) return fail(failure_);
    if (status != 0) return fail("the application ended with status " + std::to_string(status));
    return 0;
  }

  void showWindow() override {
    onUi([this] {
      if (!window_) return;
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void hideWindow() override {
    if (std::this_thread::get_id() == uiThread_) {
      if (window_) gtk_widget_hide(window_);
      return;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    onUi([&] {
      if (window_) gtk_widget_hide(window_);
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }

  void quit() override {
    onUi([this] { g_application_quit(G_APPLICATION(app_)); });
  }

  void emit(const std::string& name, const std::string& json) override {
    std::string js = shell_detail::eventScript(name, json);
    onUi([this, js = std::move(js)] {
      if (view_) view_->eval(js);
    });
  }

  void setTrayTooltip(const std::string& text) override {
    onUi([this, text] {
      if (indicator_) app_indicator_set_title(indicator_, text.c_str());
    });
  }

  void setTrayMenu(std::vector<ShellMenuItem> items) override {
    onUi([this, items = std::move(items)]() mutable {
      menuItems_ = std::move(items);
      fillMenu();
    });
  }

  void errorBox(const std::string& title, const std::string& message) override {
    onUi([this, title, message] {
      GtkWidget* box = gtk_message_dialog_new(window_ && gtk_widget_get_visible(window_) ? GTK_WINDOW(window_) : nullptr,
                                              GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                              title.c_str());
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(box), "%s", message.c_str());
      gtk_window_set_title(GTK_WINDOW(box), opts_.name.c_str());
      g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
      gtk_widget_show_all(box);
    });
  }

 private:
  // Runs fn on the UI thread: at once when called there, else soon.
  void onUi(std::function<void()> fn) {
    if (std::this_thread::get_id() == uiThread_) {
      fn();
      return;
    }
    g_idle_add_full(
        G_PRIORITY_HIGH_IDLE,
        +[](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  void startup() {
    // The application runs while hidden and without a window shown.
    g_application_hold(G_APPLICATION(app_));
    makeTray();
    try {
      makeWindow();
    } catch (const std::exception& e) {
      failure_ = std::string("making the window: ") + e.what();
      g_application_quit(G_APPLICATION(app_));
      return;
    }
  }

  void activate() {
    if (!window_) return;
    if (!activated_) {
      // The application's own start.
      activated_ = true;
      if (!opts_.startHidden) showWindow();
      return;
    }
    // Another start handed over.
    if (opts_.onShowRequest) opts_.onShowRequest();
  }

  void makeWindow() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        +[](WebKitURISchemeRequest* request, gpointer self) { static_cast<GtkShell*>(self)->serve(request); }, this,
        nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), opts_.name.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), opts_.width, opts_.height);
    gtk_application_add_window(app_, GTK_WINDOW(window_));
    // Closing hides: the application lives on in the tray.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       gtk_widget_hide(w);
                       return TRUE;
                     }),
                     nullptr);

    view_ = std::make_unique<webview::webview>(opts_.inspector, window_);
    auto* web = static_cast<WebKitWebView*>(view_->widget().value());
    GdkRGBA paper{((opts_.background >> 24) & 0xFF) / 255.0, ((opts_.background >> 16) & 0xFF) / 255.0,
                  ((opts_.background >> 8) & 0xFF) / 255.0, (opts_.background & 0xFF) / 255.0};
    webkit_web_view_set_background_color(web, &paper);
    // Only the app's own pages load in the window; any other address is refused.
    g_signal_connect(web, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) -> gboolean {
                       if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
                       auto* action =
                           webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
                           g_str_has_prefix(uri, kOrigin)) {
                         return FALSE;
                       }
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }),
                     nullptr);

    view_->bind(std::string(kShellCallName), [this](std::string id, std::string req, void*) { call(id, req); },
                nullptr);
    // The web view joins the window only through set_size.
    view_->set_size(opts_.width, opts_.height, WEBVIEW_HINT_NONE);
    gtk_widget_set_size_request(window_, opts_.minWidth, opts_.minHeight);
    view_->navigate(kOrigin);
  }

  void call(const std::string& id, const std::string& req) {
    // A rejection reaches the page as a value: the error's text as JSON.
    auto reply = [this, id](bool ok, const std::string& value) {
      view_->resolve(id, ok ? 0 : 1, shell_detail::replyValue(ok, value));
    };
    auto call = shell_detail::readPageCall(req);
    if (!call) return reply(false, call.error().text());
    if (!opts_.onCall) return reply(false, "no method " + call->method);
    opts_.onCall(call->method, call->argsJson, reply);
  }

  void serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<ShellAsset> asset;
    if (uri.starts_with(kOrigin) && opts_.assets) asset = opts_.assets(path && *path ? path : "/");
    if (!asset) {
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes live as long as the program.
    GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                               static_cast<gssize>(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->contentType.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  void makeTray() {
    // The indicator is given the carried image as a file in the user's own
    // scratch folder, by its full path and never through an icon theme path:
    // with a theme path set and no tray host on the session bus, the
    // indicator's fallback to a status icon reads past the end of the
    // theme's search path list.
    std::string icon = "application-x-executable";
    if (auto dir = userScratchDir()) {
      auto folder = *dir / "tarvenhold-icon";
      auto file = folder / "tarvenhold.png";
      if (makeDirs(folder, 0700) && writeFileReplacing(file, opts_.iconPng, 0600)) icon = file.string();
    }
    indicator_ = app_indicator_new("tarvenhold", icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, opts_.name.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    fillMenu();
    // Handed over once: setting a menu again breaks the exported one.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  void fillMenu() {
    if (!menu_) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
    actions_.clear();
    fillMenu(menu_, menuItems_);
    gtk_widget_show_all(menu_);
  }

  // Appends the entries to the menu, submenus and their entries included.
  void fillMenu(GtkWidget* menu, const std::vector<ShellMenuItem>& items) {
    for (const auto& item : items) {
      GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
      if (!item.separator) gtk_widget_set_sensitive(w, item.enabled);
      if (!item.submenu.empty()) {
        GtkWidget* sub = gtk_menu_new();
        fillMenu(sub, item.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      } else if (!item.separator) {
        // The action is looked up at click time by its number: the menu may
        // have been refilled since.
        actions_.push_back(item.action);
        g_object_set_data(G_OBJECT(w), "tv-index", GSIZE_TO_POINTER(actions_.size()));
        g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                           static_cast<GtkShell*>(self)->clicked(GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(mi), "tv-index")));
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    }
  }

  void clicked(size_t index) {
    if (index == 0 || index > actions_.size()) return;
    auto action = actions_[index - 1];
    if (action) action();
  }

  ShellOptions opts_;
  std::thread::id uiThread_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<webview::webview> view_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<ShellMenuItem> menuItems_;
  std::vector<std::function<void()>> actions_;  // of the items now in the menu, numbered from 1
  bool activated_ = false;
  std::string failure_;
};

}  // namespace

std::unique_ptr<WindowShell> newWindowShell(ShellOptions opts) { return std::make_unique<GtkShell>(std::move(opts)); }

}  // namespace tv::platform
