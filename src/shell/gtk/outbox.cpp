#include "shell/gtk/outbox.hpp"

namespace kv::shell::gtk {

Outbox::~Outbox() {
  std::lock_guard lock(mutex_);
  if (source_) g_source_remove(source_);
}

void Outbox::post(Event event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  // One scheduled drain collects everything posted until it runs: that is the batch.
  if (!source_) source_ = g_idle_add_full(G_PRIORITY_DEFAULT, on_turn, this, nullptr);
}

gboolean Outbox::on_turn(gpointer self) {
  auto& outbox = *static_cast<Outbox*>(self);
  std::vector<Event> batch;
  {
    std::lock_guard lock(outbox.mutex_);
    batch.swap(outbox.events_);
    outbox.source_ = 0;
  }
  outbox.drain_(std::move(batch));
  return G_SOURCE_REMOVE;
}

}  // namespace kv::shell::gtk
