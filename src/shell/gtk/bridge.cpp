/*
 * Gives each message of the page a call number, runs the command it asks for and sends the answer
 * back. on_message stores the reply object in pending_, handle picks the command, and run_blocking
 * moves blocking work to a worker. Workers leave the page's state alone: they post replies,
 * progress and exit requests to the outbox, and drain applies them on the main thread in posted
 * order. That is why the channels, the pending calls and the running synchronize need no lock.
 */
#include "shell/gtk/bridge.hpp"

#include "base/guarded.hpp"
#include "base/messages.hpp"
#include "main/context.hpp"
#include "main/game_tools.hpp"
#include "shell/bridge_script.hpp"
#include "shell/calls.hpp"
#include "shell/gtk/page_scheme.hpp"
#include "shell/replies.hpp"

namespace kv::shell::gtk {
namespace {

// A command without a value resolves to null, so the page sees only success or the notice made
// from the error.
std::string answer(const Result<void>& result) {
  return result ? resolved_null() : rejected(Notice::from(result.error()));
}

std::string answer(const Result<Status>& result) {
  return result ? resolved(result->json()) : rejected(Notice::from(result.error()));
}

}  // namespace

// An exit may be requested on a worker, so it travels through the outbox: exit_status_ and
// pending_ belong to the main thread.
Bridge::Bridge(const Config& config, GtkWindow* window, std::function<void()> quit)
    : config_(config),
      outbox_([this](std::vector<Event> events) { drain(std::move(events)); }),
      app_(config, [this](int status) { outbox_.post(ExitRequest{status}); }),
      dialog_(window),
      notifier_(window, config.app_id),
      quit_(std::move(quit)) {}

// The workers' lambdas hold `this` and post to outbox_, so they must have ended before any member
// goes. This waits as long as the longest command still takes.
Bridge::~Bridge() {
  workers_.join();
}

// Call it before the page is loaded: the script is injected at document start, and only into
// top-frame documents of the page's own origin.
void Bridge::attach(WebKitWebView* view, WebKitUserContentManager* content) {
  view_ = view;
  const std::string allowed = page_origin() + "/*";
  const char* const allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(
      std::string(bridge_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, so ours can go.
  webkit_user_script_unref(script);

  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_message), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Committed is the moment the new document replaces the old one; the other load events change
  // nothing here.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& bridge = *static_cast<Bridge*>(self);
  // A new document: the old page's channels and unanswered calls are gone with it.
  ++bridge.page_;
  // A number the new page has not announced itself is unknown again. pending_ stays as it is: each
  // entry leaves when its reply comes.
  bridge.channels_.clear();
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto& bridge = *static_cast<Bridge*>(self);
  // Numbers start at 1 and are not reused, so the initial 0 of running_sync_call_ matches no call.
  const std::uint64_t call = ++bridge.next_call_;
  // The signal only lends its arguments, while the answer may come much later from a worker; the
  // entry holds its own references until then.
  bridge.pending_.emplace(
      call,
      Pending{std::unique_ptr<WebKitScriptMessageReply, ReplyUnref>(
                  webkit_script_message_reply_ref(reply)),
              GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))});
  if (!jsc_value_is_string(value)) {
    bridge.send_reply(call, refused("invalid message: expected a JSON text"));
    // TRUE tells WebKit that the reply is taken care of here, now or later.
    return TRUE;
  }
  GString text(jsc_value_to_string(value));
  bridge.handle(text.get(), call);
  return TRUE;
}

void Bridge::handle(const std::string& text, std::uint64_t call) {
  auto message = parse_page_message(
      text, [this](std::uint64_t channel) { return channels_.contains(channel); });
  if (!message) return send_reply(call, refused(message.error()));

  if (auto* opened = std::get_if<ChannelOpened>(&*message)) {
    channels_.insert(opened->channel);
    return send_reply(call, resolved_null());
  }
  if (auto* choose = std::get_if<ChooseFolderCall>(&*message)) {
    // Main thread: the dialog is asynchronous, the checks around it are quick file work.
    return kv::choose_folder(config_, app_, dialog_, choose->lang,
                             [this, call](Result<void> result) {
                               // Posted rather than sent directly, so the answer keeps its place
                               // behind events already queued.
                               outbox_.post(Reply{call, answer(result)});
                             });
  }
  if (auto* sync = std::get_if<SynchronizeCall>(&*message))
    return synchronize(call, sync->flags, sync->channel);
  if (std::holds_alternative<PauseCall>(*message)) return stop_running(call, StopReason::pause);
  if (std::holds_alternative<CancelCall>(*message)) return stop_running(call, StopReason::cancel);
  if (auto* notify = std::get_if<NotifyCall>(&*message)) {
    // The page gets null whether or not a notification was shown.
    notifier_.notify(notify->title, notify->body);
    return send_reply(call, resolved_null());
  }
  // Asked every second while the page shows the game running: a file lock's test, on a
  // worker all the same, since it reads the game-folder setting first.
  if (std::holds_alternative<GameRunningCall>(*message)) {
    return run_blocking(call, [this] {
      auto running = kv::game_running(config_, app_);
      return running ? resolved(*running ? "true" : "false")
                     : rejected(Notice::from(running.error()));
    });
  }
  // The cap lives in the settings file: file work, so on a worker like the rest.
  if (std::holds_alternative<SpeedCapCall>(*message)) {
    return run_blocking(call, [this] {
      auto cap = kv::speed_cap(config_, app_);
      return cap ? resolved(std::to_string(*cap)) : rejected(Notice::from(cap.error()));
    });
  }
  if (auto* cap = std::get_if<SetSpeedCapCall>(&*message)) {
    // The value is copied into the lambda, because `message` is gone once handle returns, possibly
    // before the worker starts.
    return run_blocking(call, [this, bytes = cap->bytes_per_second] {
      return answer(kv::set_speed_cap(config_, app_, bytes));
    });
  }
  if (auto* choice = std::get_if<SetAutoUpdateCall>(&*message)) {
    return run_blocking(
        call, [this, on = choice->on] { return answer(kv::set_auto_update(config_, app_, on)); });
  }
  if (handle_game_tool(*message, call)) return;
  // Only PlayCall is left at this point. A new alternative of PageMessage needs its own branch
  // above, or it would start the game.
  run_blocking(call, [this] { return answer(kv::play(config_, app_)); });
}

// Main thread only, as it reads page_. The page is fixed when the sink is made: if that was load 3
// and the page reloads, deliveries still carry 3 and drain drops them, since page_ is now 4.
ProgressSink Bridge::channel_sink(std::uint64_t channel) {
  const std::uint64_t page = page_;
  return [this, page, channel](const Progress& progress) {
    outbox_.post(Delivery{page, channel, progress.json()});
  };
}

// The player's tools for the installed game. Each runs on a worker: it reads or writes
// the whole game. Moving first asks for the new place on the main thread.
bool Bridge::handle_game_tool(const PageMessage& message, std::uint64_t call) {
  if (auto* verify = std::get_if<VerifyFilesCall>(&message)) {
    run_blocking(call, [this, sink = channel_sink(verify->channel)] {
      auto check = kv::verify_files(config_, app_, sink);
      return check ? resolved(files_json(*check)) : rejected(Notice::from(check.error()));
    });
    return true;
  }
  if (auto* repair = std::get_if<RepairGameCall>(&message)) {
    run_blocking(call, [this, sink = channel_sink(repair->channel)] {
      return answer(kv::repair_game(config_, app_, sink));
    });
    return true;
  }
  if (std::holds_alternative<UninstallGameCall>(message)) {
    run_blocking(call, [this] { return answer(kv::uninstall_game(config_, app_)); });
    return true;
  }
  auto* move = std::get_if<MoveGameCall>(&message);
  if (!move) return false;
  const auto game = configured_game_folder(config_, app_);
  // The sink is made before the dialog opens, so progress belongs to the page that asked even if
  // another has loaded by the time a folder is chosen.
  dialog_.choose(
      folder_request(msg::move_dialog_title, move->lang, game.value_or(std::filesystem::path())),
      [this, call,
       sink = channel_sink(move->channel)](std::optional<std::filesystem::path> parent) {
        // A dismissed dialog is no error: the call resolves to null and no worker starts.
        if (!parent) return outbox_.post(Reply{call, resolved_null()});
        run_blocking(call, [this, sink, parent = *parent] {
          return answer(kv::move_game(config_, app_, parent, sink));
        });
      });
  return true;
}

// The StopControl is shared: the worker's copy keeps it alive for the command, and running_sync_
// lets Pause and Cancel reach it until drain has sent this call's reply.
void Bridge::synchronize(std::uint64_t call, SyncFlags flags, std::uint64_t channel) {
  auto stop = std::make_shared<StopControl>();
  running_sync_ = stop;
  running_sync_call_ = call;
  run_blocking(call, [this, flags, stop, sink = channel_sink(channel)] {
    return answer(kv::synchronize(config_, app_, flags, sink, *stop));
  });
}

// Pause and Cancel answer at once; the running synchronize then ends early and its own
// reply carries the outcome. With no synchronize running, or one whose work has ended
// while its reply is still on the way, Pause has nothing to do and Cancel throws away
// the download under the lock, as a command of its own.
void Bridge::stop_running(std::uint64_t call, StopReason reason) {
  if (running_sync_ && running_sync_->request(reason)) return send_reply(call, resolved_null());
  if (reason == StopReason::pause) return send_reply(call, resolved_null());
  if (running_sync_) {
    // The call stays unanswered for now; drain starts the cancel right after the synchronize's
    // reply.
    late_cancel_call_ = call;
    return;
  }
  cancel_download(call);
}

void Bridge::cancel_download(std::uint64_t call) {
  run_blocking(call, [this] { return answer(kv::cancel_download(config_, app_)); });
}

void Bridge::run_blocking(std::uint64_t call, std::function<std::string()> work) {
  workers_.start([this, call, work = std::move(work)] {
    auto answered = guarded([&]() -> Result<std::string> { return work(); });
    std::string envelope = answered ? *answered : rejected(Notice::from(answered.error()));
    // Before the post, because the reply can make drain quit the main loop, after which the
    // application asks busy(): a finished command must no longer count as running.
    workers_.finished();
    outbox_.post(Reply{call, std::move(envelope)});
  });
}

// Progress a, b, a reply, then progress c on the same channel becomes one evaluation with a and b,
// the reply, then one with c.
void Bridge::drain(std::vector<Event> events) {
  // Consecutive messages of one channel go to the page in one evaluation.
  std::optional<Delivery> batch_of;
  std::vector<std::string> batch;
  auto flush = [&] {
    if (batch_of && batch_of->page == page_ && !batch.empty())
      evaluate(delivery_script(batch_of->channel, batch));
    batch_of.reset();
    batch.clear();
  };
  for (auto& event : events) {
    if (auto* delivery = std::get_if<Delivery>(&event)) {
      if (batch_of && (batch_of->page != delivery->page || batch_of->channel != delivery->channel))
        flush();
      if (!batch_of) batch_of = Delivery{delivery->page, delivery->channel, {}};
      batch.push_back(std::move(delivery->message));
      continue;
    }
    // Progress posted before a reply or an exit is handed to the page first.
    flush();
    if (auto* reply = std::get_if<Reply>(&event)) {
      send_reply(reply->call, reply->envelope);
      if (reply->call == running_sync_call_) {
        running_sync_.reset();
        // The exchange empties the note before the cancel starts, so it is carried out once.
        if (late_cancel_call_) cancel_download(*std::exchange(late_cancel_call_, std::nullopt));
      }
    } else if (auto* exit = std::get_if<ExitRequest>(&event)) {
      // Only noted here: the command that asked to exit usually still owes its own reply, and
      // quitting now would leave the page without it.
      exit_status_ = exit->status;
    }
    // An exit takes effect once no call of the page waits for its answer any more.
    if (exit_status_ && pending_.empty()) return quit_();
  }
  flush();
}

// Erasing the entry is what limits a call to one answer; a number no longer in pending_ is
// ignored. drain also waits for the map to empty before it quits.
void Bridge::send_reply(std::uint64_t call, const std::string& envelope) {
  auto found = pending_.find(call);
  if (found == pending_.end()) return;
  JSCValue* value = jsc_value_new_string(found->second.context.get(), envelope.c_str());
  webkit_script_message_reply_return_value(found->second.reply.get(), value);
  g_object_unref(value);
  pending_.erase(found);
}

void Bridge::evaluate(const std::string& script) {
  // No callback is given, so the script's result and errors are not looked at.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace kv::shell::gtk
