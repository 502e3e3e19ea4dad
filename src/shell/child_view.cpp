/*
 * Creates web views on top of a window's page and keeps them in a list shared by the whole
 * process. add_child_view does its work through on_gui: it checks the label, builds the widget and
 * stores the Child, which child_view later finds by label. WebKit's signals then drive the object:
 * each navigation goes to the owner's callback, title changes are passed on, and destruction
 * clears `view_`. That pointer is the sign of life for everything else here, so a Child can
 * outlive its widget and then answers with an error or does nothing.
 */
#include "shell/child_view.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "shell/internal.hpp"
#include "shell/window.hpp"
#include "util/log.hpp"

namespace quelp::shell {
namespace {

constexpr const char* kTarget = "quelp_lib::shell";

// Joins a WebKit widget to the owner's callbacks. The signal handlers receive a plain `this`, so
// the object has to stay alive while the widget does; the `children` list sees to that by dropping
// only entries whose `view_` is null.
class Child final : public ChildView {
 public:
  Child(App& app, std::string parent, ChildViewConfig config)
      : app_(app), parent_(std::move(parent)), config_(std::move(config)) {}

  const std::string& label() const override { return config_.label; }
  const std::string& parent() const { return parent_; }
  bool alive() const { return view_ != nullptr; }

  Status navigate(const std::string& url) override {
    // The lambda borrows `url` and `this` by reference, which works because on_gui hands back the
    // lambda's own result and so has finished with it.
    return app_.on_gui([&]() -> Status {
      if (!view_) return fail("the view does not exist");
      webkit_web_view_load_uri(view_.load(), url.c_str());
      return {};
    });
  }

  Status eval(const std::string& script) override {
    // The posted work can run after this call has returned, so it owns a copy of the script, and
    // `keep` holds the Child until then. If the view is gone by that time the script is dropped,
    // and the caller has already been told of success.
    auto s = std::make_shared<std::string>(script);
    app_.post([this, s, keep = self_.lock()] {
      if (auto* v = view_.load())
        webkit_web_view_evaluate_javascript(v, s->c_str(), gssize(s->size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
    return {};
  }

  Status set_bounds(int x, int y, int width, int height) override {
    return app_.on_gui([&]() -> Status {
      if (!view_) return fail("the view does not exist");
      place(x, y, width, height);
      return {};
    });
  }

  // GUI thread.
  void build(GtkWidget* overlay, std::weak_ptr<Child> self) {
    // Kept weak, since a shared pointer to itself would never let the Child be freed. It is set
    // before any signal is connected because on_decide locks it.
    self_ = std::move(self);
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", config_.data_folder.c_str(), "base-cache-directory",
                                        (config_.data_folder + "/cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // A certificate that cannot be read costs only a warning: the view is still built, without the
    // exception for `trusted_host`.
    if (!config_.trusted_certificate.empty()) {
      GError* err = nullptr;
      if (GTlsCertificate* cert = g_tls_certificate_new_from_file(config_.trusted_certificate.c_str(), &err)) {
        webkit_web_context_allow_tls_certificate_for_host(context, cert, config_.trusted_host.c_str());
        g_object_unref(cert);
      } else {
        QLOG_WARN(kTarget, "nie mogę wczytać certyfikatu {}: {}", config_.trusted_certificate,
                  err ? err->message : "?");
        g_clear_error(&err);
      }
    }
    // The script is added before the view exists, so that the first document already gets it.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    if (!config_.script.empty()) {
      WebKitUserScript* s = webkit_user_script_new(config_.script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(ucm, s);
      webkit_user_script_unref(s);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context and the content manager can be given only at construction. The view takes its
    // own references, and the unrefs below drop ours, so all four objects go away with it.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              ucm, "settings", settings, "website-policies", policies, nullptr));
    // Must be stored before place() is called, which reads the widget from `view_`.
    view_ = view;
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(ucm);
    g_object_unref(context);  // the view holds it
    GtkWidget* w = GTK_WIDGET(view);
    // Aligned to the top left corner, the widget's margins act as its x and y offset within the
    // overlay.
    gtk_widget_set_halign(w, GTK_ALIGN_START);
    gtk_widget_set_valign(w, GTK_ALIGN_START);
    place(config_.x, config_.y, config_.width, config_.height);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), this);
    g_signal_connect(view, "destroy", G_CALLBACK(on_destroy), this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), w);
    gtk_widget_show(w);
    // Loaded last, with the handlers connected, so the owner is asked about the first address as
    // well. Without an `on_navigate` callback even this load is refused.
    webkit_web_view_load_uri(view, config_.url.c_str());
  }

 private:
  // GTK accepts neither negative margins nor a useful size of zero, so values are clamped:
  // place(-5, 10, 0, 300) gives margins 0 and 10 and a size of 1 by 300. The size is a minimum
  // request. `view_` must not be null; callers check it first.
  void place(int x, int y, int width, int height) {
    GtkWidget* w = GTK_WIDGET(view_.load());
    gtk_widget_set_margin_start(w, std::max(0, x));
    gtk_widget_set_margin_top(w, std::max(0, y));
    gtk_widget_set_size_request(w, std::max(1, width), std::max(1, height));
  }

  static gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer p) {
    // A response decision is not a navigation decision, so the cast below would not fit it. FALSE
    // leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* self = static_cast<Child*>(p);
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    WebKitURIRequest* r = a ? webkit_navigation_action_get_request(a) : nullptr;
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    Navigation n;
    n.url = uri ? uri : "";
    n.user_gesture = a && webkit_navigation_action_is_user_gesture(a);
    n.redirect = a && webkit_navigation_action_is_redirect(a);
    n.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    bool allow = false;
    // Refusal is the default: a missing callback and one that throws both end in `allow` being
    // false. The exception has to stop here, as it must not unwind through the C code that emitted
    // the signal.
    try {
      allow = self->config_.on_navigate && self->config_.on_navigate(n);
    } catch (...) {
      allow = false;
    }
    if (allow && !n.new_window) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
    webkit_policy_decision_ignore(d);
    // A link for a new tab that the owner lets through opens here: this view is
    // the only one there is. The load asks the owner again, as its own navigation.
    if (allow && n.new_window && !n.url.empty())
      self->app_.post([keep = self->self_.lock(), url = n.url] {
        if (auto* v = keep ? keep->view_.load() : nullptr) webkit_web_view_load_uri(v, url.c_str());
      });
    return TRUE;
  }

  // Null tells WebKit that no new view is made, so a script that asks for a window gets none.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_title(WebKitWebView* v, GParamSpec*, gpointer p) {
    auto* self = static_cast<Child*>(p);
    if (!self->config_.on_title) return;
    // Both strings may be null, for instance before a page has a title; the owner then receives
    // empty ones.
    const char* t = webkit_web_view_get_title(v);
    const char* u = webkit_web_view_get_uri(v);
    try {
      self->config_.on_title(t ? t : "", u ? u : "");
    } catch (const std::exception& e) {
      QLOG_WARN(kTarget, "obsługa tytułu strony zawiodła: {}", e.what());
    } catch (...) {
    }
  }

  // Disconnects each handler that carries this Child, then clears `view_`, after which navigate
  // and set_bounds fail and eval does nothing. The Child stays in `children` until the next
  // add_child_view sweeps it out.
  static void on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<Child*>(p);
    if (auto* v = self->view_.load()) g_signal_handlers_disconnect_by_data(v, self);
    self->view_ = nullptr;
  }

  App& app_;
  std::string parent_;
  ChildViewConfig config_;
  // Set and cleared on the GUI thread; `alive` reads it from any thread.
  std::atomic<WebKitWebView*> view_{nullptr};
  std::weak_ptr<Child> self_;
};

// Guards the `children` list below, which is searched and changed from different threads.
std::mutex children_mutex;
std::vector<std::shared_ptr<Child>> children;

}  // namespace

Result<std::shared_ptr<ChildView>> add_child_view(Window& window, ChildViewConfig config) {
  auto& app = window.app();
  return app.on_gui([&]() -> Result<std::shared_ptr<ChildView>> {
    GtkWidget* top = window.gtk_window();
    GtkWidget* overlay = top ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (!overlay || !GTK_IS_OVERLAY(overlay)) return fail("the window cannot hold child views");
    // Checked before `children_mutex` is taken below, because child_view locks that same
    // non-recursive mutex. It also has to precede the move of `config`, whose label it reads.
    if (child_view(app, config.label)) return fail("a view with label `" + config.label + "` already exists");
    auto child = std::make_shared<Child>(app, window.label(), std::move(config));
    child->build(overlay, child);
    std::lock_guard l(children_mutex);
    std::erase_if(children, [](const std::shared_ptr<Child>& c) { return !c->alive(); });
    children.push_back(child);
    return std::shared_ptr<ChildView>(child);
  });
}

// The label alone is not enough, since a closed view may still be listed: an entry counts only
// while its widget exists and its parent window is still known to the app. That lets a label be
// used again after its view has closed.
std::shared_ptr<ChildView> child_view(App& app, std::string_view label) {
  std::lock_guard l(children_mutex);
  for (auto& c : children)
    if (c->label() == label && c->alive() && app.window(c->parent())) return c;
  return nullptr;
}

}  // namespace quelp::shell
