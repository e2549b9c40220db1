#pragma once
// Desktop notifications: the page tells the player that a long install or update has
// finished while they were in another window. GNotification here; the macOS backend
// sits beside it with the platform's own.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "shell/gtk/gobject_ptr.hpp"

namespace kv::shell::gtk {

class DesktopNotifier {
 public:
  // `window` is the launcher's window; `application_id` names the sender to the desktop.
  DesktopNotifier(GtkWindow* window, std::string_view application_id);
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Main thread. Shows the notification unless the window is the active one (the player
  // is looking at the page, which already says it). Returns whether it was handed to
  // the desktop; without a session bus there is no one to hand it to.
  bool notify(const std::string& title, const std::string& body);

 private:
  GApplication* application();

  GtkWindow* window_;
  std::string application_id_;
  GObjectPtr<GApplication> application_;  // registered at the first notification
};

}  // namespace kv::shell::gtk
