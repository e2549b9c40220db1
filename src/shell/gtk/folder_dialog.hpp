#pragma once
// The platform's choose-a-folder dialog, shown without blocking the main loop.

#include <gtk/gtk.h>

#include "main/commands.hpp"

namespace kv::shell::gtk {

class NativeFolderDialog final : public FolderDialog {
 public:
  explicit NativeFolderDialog(GtkWindow* parent) : parent_(parent) {}
  // Main thread only; `done` runs on the main thread once the player has answered.
  void choose(const FolderRequest& request,
              std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  GtkWindow* parent_;
};

}  // namespace kv::shell::gtk
