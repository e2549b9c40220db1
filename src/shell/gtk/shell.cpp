// The GTK 3 + WebKitGTK 4.1 backend of the window shell.

#include "shell/shell.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/description.hpp"
#include "platform/folders.hpp"
#include "shell/gtk/bridge.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/gtk/single_instance.hpp"
#include "shell/gtk/window.hpp"
#include "shell/page_languages.hpp"
#include "shell/window_size.hpp"

namespace kv::shell {
namespace {

// Longest wait for the page before the window shows regardless (a page that never
// finishes loading must still get a window).
constexpr guint kRevealLimitMs = 5000;

struct MainLoopUnref {
  void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};

void on_destroy(GtkWidget*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

// The window stays hidden until its page has loaded, with the font and the picture
// the page preloads, so it appears drawn instead of blank and then filling in.
class Reveal {
 public:
  Reveal(GtkWindow* window, WebKitWebView* view) : window_(window) {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    timer_ = g_timeout_add(kRevealLimitMs, on_timeout, this);
  }
  ~Reveal() {
    if (timer_) g_source_remove(timer_);
  }
  Reveal(const Reveal&) = delete;
  Reveal& operator=(const Reveal&) = delete;

  // Shows the window if it is not shown yet, and brings it to the front.
  void present() {
    if (!shown_) {
      shown_ = true;
      gtk_widget_show_all(GTK_WIDGET(window_));
    }
    gtk_window_present(window_);
  }

 private:
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& reveal = *static_cast<Reveal*>(self);
    if (event == WEBKIT_LOAD_FINISHED && !reveal.shown_) reveal.present();
  }
  static gboolean on_timeout(gpointer self) {
    auto& reveal = *static_cast<Reveal*>(self);
    reveal.timer_ = 0;
    if (!reveal.shown_) reveal.present();
    return G_SOURCE_REMOVE;
  }

  GtkWindow* window_;
  bool shown_ = false;
  guint timer_ = 0;
};

// Follows the size the player gives the window; a maximised or full-screen window says
// nothing about the size they want it back at.
struct SizeFollower {
  std::optional<WindowSize> size;

  static gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer self) {
    GdkWindow* native = gtk_widget_get_window(widget);
    if (native &&
        (gdk_window_get_state(native) & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
      return FALSE;
    WindowSize now;
    gtk_window_get_size(GTK_WINDOW(widget), &now.width, &now.height);
    static_cast<SizeFollower*>(self)->size = now;
    return FALSE;
  }
};

// The page learns the player's language from navigator.languages: given from the
// locale names the desktop sets (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), so a Russian
// desktop reads as Russian also where its locale is not installed in the C library.
void prefer_desktop_languages(WebKitWebContext* context) {
  std::vector<std::string_view> names;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name)
    names.emplace_back(*name);
  std::vector<std::string> tags = page_languages(names);
  if (tags.empty()) return;  // the web view's own default, English
  std::vector<const gchar*> list;
  for (const auto& tag : tags) list.push_back(tag.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(context, list.data());
}

}  // namespace

Result<int> run(const Config& config, std::span<const app::EmbeddedFile> page) {
  g_set_prgname(std::string(app::kProgramName).c_str());
  g_set_application_name(std::string(app::kProductName).c_str());
  // The launcher reads no arguments of its own, and hands none to GTK either.
  if (!gtk_init_check(nullptr, nullptr)) return fail(Error::plain("cannot open the display"));

  // A second start brings the running window to the front instead of opening another
  // that would fight the first over the launcher lock.
  std::optional<std::filesystem::path> data;
  if (auto folder = platform::app_folder(config))
    data = platform::DataFolder::in_app_folder(config, *folder).path();
  std::optional<gtk::SingleInstance> instance;
  if (data) {
    instance.emplace(gtk::SingleInstance::claim(*data, config.launcher_build));
    if (instance->outcome() == gtk::SingleInstance::Claim::presented) return 0;
  }

  PageFiles files(page);
  // Our own context rather than the default one, so the scheme handler (which points
  // at `files`) ends with this run.
  gtk::GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
  gtk::register_page_scheme(context.get(), files);
  prefer_desktop_languages(context.get());

  app::WindowSettings settings = app::kMainWindow;
  const std::optional<WindowSize> stored =
      data ? stored_window_size(*data, settings) : std::nullopt;
  if (stored) settings.width = stored->width, settings.height = stored->height;
  // Recorded again only when the player changed it (or there was no record).
  const bool recorded = stored.has_value();
  const WindowSize opened{settings.width, settings.height};

  std::unique_ptr<GMainLoop, MainLoopUnref> loop(g_main_loop_new(nullptr, FALSE));
  gtk::Window window = gtk::create_window(settings, context.get());
  g_object_ref_sink(window.window);  // ours until the end of the run
  gtk::Bridge bridge(config, window.window, [&loop] { g_main_loop_quit(loop.get()); });
  bridge.attach(window.view, window.content);
  g_signal_connect(window.window, "destroy", G_CALLBACK(on_destroy), loop.get());
  SizeFollower follower;
  g_signal_connect(window.window, "configure-event", G_CALLBACK(SizeFollower::on_configure),
                   &follower);

  Reveal reveal(window.window, window.view);
  webkit_web_view_load_uri(window.view,
                           (gtk::page_origin() + std::string(app::kStartPage)).c_str());
  if (instance)
    instance->serve([&reveal] { reveal.present(); }, [&bridge] { return bridge.exiting(); });
  g_main_loop_run(loop.get());

  if (data && follower.size && (!recorded || *follower.size != opened))
    store_window_size(*data, *follower.size);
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
