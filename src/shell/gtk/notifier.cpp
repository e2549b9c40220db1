#include "shell/gtk/notifier.hpp"

namespace kv::shell::gtk {

DesktopNotifier::DesktopNotifier(GtkWindow* window, std::string_view application_id)
    : window_(window), application_id_(application_id) {}

DesktopNotifier::~DesktopNotifier() = default;

// A non-unique application: it owns no bus name, so it never stands in the way of a
// second launcher's start, and it is only the desktop's name for who notifies.
GApplication* DesktopNotifier::application() {
  if (application_) return application_.get();
  if (!g_application_id_is_valid(application_id_.c_str())) return nullptr;
  GObjectPtr<GApplication> made(
      g_application_new(application_id_.c_str(), G_APPLICATION_NON_UNIQUE));
  GError* error = nullptr;
  if (!g_application_register(made.get(), nullptr, &error)) {
    g_clear_error(&error);
    return nullptr;
  }
  application_ = std::move(made);
  return application_.get();
}

bool DesktopNotifier::notify(const std::string& title, const std::string& body) {
  if (gtk_window_is_active(window_)) return false;
  GApplication* app = application();
  // GNotification speaks to the desktop over the session bus; without one it would
  // only complain.
  if (!app || !g_application_get_dbus_connection(app)) return false;
  GObjectPtr<GNotification> notification(g_notification_new(title.c_str()));
  g_notification_set_body(notification.get(), body.c_str());
  // One notification of ours at a time: a newer one replaces the last.
  g_application_send_notification(app, "finished", notification.get());
  return true;
}

}  // namespace kv::shell::gtk
