#include "shell/gtk/workers.hpp"

namespace kv::shell::gtk {

void Workers::start(std::function<void()> work) {
  // Threads of earlier calls have long returned; collect them so the list stays short.
  if (!busy()) join();
  busy_.fetch_add(1);
  threads_.emplace_back(std::move(work));
}

void Workers::join() {
  threads_.clear();
}  // jthread joins on destruction

}  // namespace kv::shell::gtk
