#include "shell/gtk/app_handle.hpp"

#include <glib.h>

namespace kv::shell::gtk {

Result<std::filesystem::path> ShellAppHandle::app_config_dir() const {
  const char* base = g_get_user_config_dir();
  if (!base || !*base) return fail(Error::plain("the user configuration folder is unknown"));
  if (config_.app_id.empty()) return fail(Error::plain("the application identifier is empty"));
  return std::filesystem::path(base) / config_.app_id;
}

}  // namespace kv::shell::gtk
