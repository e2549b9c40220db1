#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace kv::platform {
namespace {

Result<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return std::filesystem::path(entry->pw_dir);
  return fail(Error::plain("no home folder for this user"));
}

}  // namespace

Result<std::filesystem::path> user_config_dir() {
#ifdef __APPLE__
  KV_TRY(auto home, home_dir());
  return home / "Library" / "Application Support";
#else
  // The same rule GLib's g_get_user_config_dir follows, without needing GLib here.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/')
    return std::filesystem::path(xdg);
  KV_TRY(auto home, home_dir());
  return home / ".config";
#endif
}

Result<std::filesystem::path> executable_path() {
#ifdef __APPLE__
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0)
    return fail(Error::plain("path of the running program is unknown"));
  return std::filesystem::path(buffer.data());
#else
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(Error::system(error.value(), "path of the running program"));
  return path;
#endif
}

}  // namespace kv::platform
