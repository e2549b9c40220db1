#include "shell/gtk/window.hpp"

#include <string>

#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/page_scheme.hpp"

namespace kv::shell::gtk {
namespace {

GdkRGBA rgba(app::Colour colour) {
  return {colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, colour.alpha / 255.0};
}

std::string hex(app::Colour colour) {
  char text[8];
  g_snprintf(text, sizeof text, "#%02x%02x%02x", colour.red, colour.green, colour.blue);
  return text;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A reload would drop the page's track of a running command (its reply and its
    // progress go to the page that made the call), so none is allowed, whoever asks.
    const bool reload =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
    if (uri && is_page_uri(uri) && !reload) return FALSE;  // WebKit's default: go ahead
  }
  // Another origin, or a new window: the launcher shows only its own page.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The page must never be left blank: a crashed web process gets the page again, loaded
// afresh (reloads are refused above).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  webkit_web_view_load_uri(view, (page_origin() + std::string(app::kStartPage)).c_str());
}

// The page is the whole interface: the web view's own menu (Reload, Back, Inspect
// Element) never shows.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;
}

void paint_background(GtkWindow* window, app::Colour colour) {
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  const std::string rule = "window { background-color: " + hex(colour) + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window)),
                                 GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

WebKitSettings* view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  return settings;
}

}  // namespace

Window create_window(const app::WindowSettings& settings, WebKitWebContext* context) {
  auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  const std::string label(settings.label), title(settings.title);
  gtk_widget_set_name(GTK_WIDGET(window), label.c_str());
  gtk_window_set_role(window, label.c_str());
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, settings.width, settings.height);
  GdkGeometry limits{};
  limits.min_width = settings.min_width;
  limits.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window, TRUE);
  gtk_window_set_decorated(window, TRUE);
  paint_background(window, settings.background);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  GObjectPtr<WebKitSettings> web_settings(view_settings());
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings",
                                            web_settings.get(), nullptr));
  g_object_unref(content);  // the view holds it now
  const GdkRGBA background = rgba(settings.background);
  webkit_web_view_set_background_color(view, &background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  return {window, view, content};
}

}  // namespace kv::shell::gtk
