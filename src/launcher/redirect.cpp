/*
 * Looks up the recorded launcher build, compares its real path with the running executable's and
 * starts it only if they differ; a failure on the way leaves this process running.
 */
#include "launcher/redirect.hpp"

#include "launcher/staging.hpp"
#include "launcher/updater.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/paths.hpp"

namespace kv::launcher {

namespace fs = std::filesystem;

std::optional<fs::path> redirect_target(const Config& config, const release::Key& key,
                                        const fs::path& config_dir, const fs::path& running) {
  auto data = platform::DataFolder::in_config_folder(config, config_dir);
  if (!data) return std::nullopt;
  auto cached = Updater::make(config, data->launcher(), key).cached();
  if (!cached || !*cached) return std::nullopt;
  // One file can be reached through a link or "..", and a difference in spelling alone would make
  // the launcher start itself again.
  auto target = platform::canonical(**cached);
  auto self = platform::canonical(running);
  // Started from its newest build already: nothing to hand over to.
  if (!target || !self || *target == *self) return std::nullopt;
  return *target;
}

bool hand_over(const Config& config, const release::Key& key) {
  auto config_dir = platform::user_config_dir();
  auto running = platform::executable_path();
  if (!config_dir || !running) return false;
  auto target = redirect_target(config, key, *config_dir, *running);
  // A failed start gives false too, so the caller carries on.
  return target && start(*target);
}

}  // namespace kv::launcher
