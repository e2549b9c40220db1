#include "shell/gtk/app_handle.hpp"

#include "platform/folders.hpp"

namespace kv::shell::gtk {

// The same folder the startup redirect and the commands use: never GLib's own lookup,
// which accepts a relative XDG_CONFIG_HOME that the rest of the launcher refuses.
Result<std::filesystem::path> ShellAppHandle::app_config_dir() const {
  return platform::app_folder(config_);
}

}  // namespace kv::shell::gtk
