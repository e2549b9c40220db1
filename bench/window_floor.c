/* The floor for the window benchmark: a plain WebKitGTK window showing an empty page,
 * nothing else. Prints "painted <ms since the epoch>" once the page has drawn two
 * animation frames, the same moment the launcher's fixture page reports. */

#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char page[] =
    "<!doctype html><html><body style=\"background:#08131e\"><script>"
    "requestAnimationFrame(() => requestAnimationFrame(() =>"
    " window.webkit.messageHandlers.painted.postMessage(1)));"
    "</script></body></html>";

static void on_painted(WebKitUserContentManager* manager, WebKitJavascriptResult* result,
                       gpointer data) {
  (void)manager;
  (void)result;
  (void)data;
  printf("painted %" G_GINT64_FORMAT "\n", g_get_real_time() / 1000);
  fflush(stdout);
}

int main(void) {
  if (!gtk_init_check(NULL, NULL)) {
    fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "painted");
  g_signal_connect(content, "script-message-received::painted", G_CALLBACK(on_painted), NULL);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 640);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), page, "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
