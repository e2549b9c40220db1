#include "platform/folders.hpp"

#include "base/messages.hpp"
#include "platform/paths.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

Result<fs::path> app_folder(const Config& config, const fs::path& config_folder) {
  if (!config_folder.is_absolute())
    return fail(Error::plain("the user configuration folder is not an absolute path: " +
                             config_folder.string())
                    .with(msg::no_config_folder));
  if (config.app_id.empty()) return fail(Error::plain("the application identifier is empty"));
  return config_folder / config.app_id;
}

Result<fs::path> app_folder(const Config& config) {
  KV_TRY(fs::path config_folder, context(user_config_dir(), Notice(msg::no_config_folder)));
  return app_folder(config, config_folder);
}

DataFolder DataFolder::in_app_folder(const Config& config, const fs::path& app_folder) {
  return DataFolder(app_folder / config.data_subfolder);
}

Result<DataFolder> DataFolder::in_config_folder(const Config& config,
                                                const fs::path& config_folder) {
  KV_TRY(fs::path app, app_folder(config, config_folder));
  return in_app_folder(config, app);
}

DataFolder DataFolder::of_settings(const fs::path& settings) {
  return DataFolder(settings.parent_path());
}

}  // namespace kv::platform
