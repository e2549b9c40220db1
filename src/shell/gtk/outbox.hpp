#pragma once
// What worker threads hand to the main thread: channel messages, call replies and a
// request to end the application. Events are drained in the order they were posted,
// all that arrived before one main-loop turn in that turn.

#include <glib.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace kv::shell::gtk {

struct Delivery {
  std::uint64_t page = 0;  // the page load the channel belongs to
  std::uint64_t channel = 0;
  std::string message;  // JSON
};
struct Reply {
  std::uint64_t call = 0;
  std::string envelope;
};
struct ExitRequest {
  int status = 0;
};
using Event = std::variant<Delivery, Reply, ExitRequest>;

class Outbox {
 public:
  using Drain = std::function<void(std::vector<Event>)>;
  // `drain` runs on the thread of the default main context.
  explicit Outbox(Drain drain) : drain_(std::move(drain)) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Any thread. Never blocks on the main thread's work.
  void post(Event event);

 private:
  static gboolean on_turn(gpointer self);

  Drain drain_;
  std::mutex mutex_;
  std::vector<Event> events_;
  guint source_ = 0;  // the scheduled drain, 0 when none
};

}  // namespace kv::shell::gtk
