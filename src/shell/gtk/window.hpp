#pragma once
// The launcher's one window and its web view, configured from the application
// description.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/description.hpp"

namespace kv::shell::gtk {

struct Window {
  GtkWindow* window;  // owned by GTK until destroyed
  WebKitWebView* view;
  WebKitUserContentManager* content;
};

// Creates the window (not yet shown) with a web view on `context` that refuses every
// navigation outside the page's origin and every new window.
Window create_window(const app::WindowSettings& settings, WebKitWebContext* context);

}  // namespace kv::shell::gtk
