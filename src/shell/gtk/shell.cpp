// The GTK 3 + WebKitGTK 4.1 backend of the window shell.

#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "app/description.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/window.hpp"

namespace kv::shell {
namespace {

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

void on_destroy(GtkWidget*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

Result<int> run(const Config& config, std::span<const app::EmbeddedFile> page) {
  g_set_prgname(std::string(app::kProgramName).c_str());
  g_set_application_name(std::string(app::kProductName).c_str());
  // The launcher reads no arguments of its own, and hands none to GTK either.
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error::plain("cannot open the display"));

  PageFiles files(page);
  // Our own context rather than the default one, so the scheme handler (which points
  // at `files`) ends with this run.
  gtk::GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  gtk::register_page_scheme(context.get(), files);

  std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  gtk::Window window = gtk::create_window(app::kMainWindow, context.get());
  g_object_ref_sink(window.window);  // ours until the end of the run
  gtk::Bridge bridge(config, window.window, [&loop] { g_main_loop_quit(loop.get()); });
  bridge.attach(window.view, window.content);
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), loop.get());

  webkit_web_view_load_uri(window.view,
                           (gtk::page_origin() + std::string(app::kStartPage)).c_str());
  gtk_widget_show_all(GTK_WIDGET(window.window));
  gtk_window_present(window.window);
  g_main_loop_run(loop.get());

  const int status = bridge.exit_status();
  if (bridge.busy()) {
    // The player closed the window while a command works (a download, or the game runs
    // on its own): end now. Downloads resume and the game is not ours to stop.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  // Already destroyed when the player closed it; a no-op then.
  gtk_widget_destroy(GTK_WIDGET(window.window));
  g_object_unref(window.window);
  return status;
}

}  // namespace kv::shell
