#pragma once
// The page's command channel: receives the messages of the bridge script, checks
// them, runs the commands (choose_folder on the main thread, the blocking ones on
// workers) and answers each call once. Also carries progress channels to the page,
// and the page's Pause and Cancel to the running synchronize.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "shell/calls.hpp"
#include "shell/gtk/app_handle.hpp"
#include "shell/gtk/folder_dialog.hpp"
#include "shell/gtk/gobject_ptr.hpp"
#include "shell/gtk/notifier.hpp"
#include "shell/gtk/outbox.hpp"
#include "shell/gtk/workers.hpp"

namespace kv::shell::gtk {

class Bridge {
 public:
  // `quit` ends the main loop; the bridge calls it once an exit was requested and the
  // reply of the running call has gone out.
  Bridge(const Config& config, GtkWindow* window, std::function<void()> quit);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Adds the bridge script and the message handler, and follows the page's loads.
  void attach(WebKitWebView* view, WebKitUserContentManager* content);

  // The status the application should end with: 0 unless a command asked otherwise.
  int exit_status() const { return exit_status_.value_or(0); }
  // Whether a command has asked the application to end (a self-update started the new
  // build, which then takes over the window).
  bool exiting() const { return app_.exiting() || exit_status_.has_value(); }
  // Whether a blocking command is still running.
  bool busy() const { return workers_.busy(); }

 private:
  struct ReplyUnref {
    void operator()(WebKitScriptMessageReply* reply) const {
      webkit_script_message_reply_unref(reply);
    }
  };
  // A call waiting for its answer; the reply value is built in the message's own
  // JavaScript context (a context made by the application itself stalls the page).
  struct Pending {
    std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    GObjectPtr<JSCContext> context;
  };

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle(const std::string& text, std::uint64_t call);
  void synchronize(std::uint64_t call, SyncFlags flags, std::uint64_t channel);
  void stop_running(std::uint64_t call, StopReason reason);
  void cancel_download(std::uint64_t call);
  bool handle_game_tool(const PageMessage& message, std::uint64_t call);
  // Progress for one of the current page's channels.
  ProgressSink channel_sink(std::uint64_t channel);
  void run_blocking(std::uint64_t call, std::function<std::string()> work);
  void drain(std::vector<Event> events);
  void send_reply(std::uint64_t call, const std::string& envelope);
  void evaluate(const std::string& script);

  const Config& config_;
  Outbox outbox_;
  ShellAppHandle app_;
  NativeFolderDialog dialog_;
  DesktopNotifier notifier_;
  std::function<void()> quit_;
  WebKitWebView* view_ = nullptr;

  // Main thread only.
  std::uint64_t page_ = 0;  // counts page loads: channels die with their page
  std::set<std::uint64_t> channels_;
  std::uint64_t next_call_ = 0;
  std::map<std::uint64_t, Pending> pending_;
  std::optional<int> exit_status_;
  // The running synchronize and the call it answers: Pause and Cancel reach it here.
  std::shared_ptr<StopControl> running_sync_;
  std::uint64_t running_sync_call_ = 0;
  // A Cancel that came after the running synchronize's work had ended: carried out once
  // that synchronize has replied, so its lock is free by then.
  std::optional<std::uint64_t> late_cancel_call_;

  Workers workers_;  // last: joined before the rest goes
};

}  // namespace kv::shell::gtk
