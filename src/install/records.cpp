#include "install/records.hpp"

#include "base/messages.hpp"
#include "install/game.hpp"
#include "platform/files.hpp"

namespace kv::install {
namespace fs = std::filesystem;

Result<release::Signed> Install::verify(std::string_view document) const {
  return release::verified_document(document, key, config->platform);
}

Result<std::optional<release::Signed>> Install::current() const {
  auto path = root / kCurrentRecord;
  std::error_code error;
  bool exists = fs::exists(path, error);
  if (error) return fail(Error::system(error.value(), "examine " + path.string()));
  if (!exists) return std::optional<release::Signed>{};
  auto size = fs::file_size(path, error);
  if (error) return fail(Error::system(error.value(), "examine " + path.string()));
  if (size > release::kMaxDocument) return fail(Error(msg::invalid_installation_record));
  KV_TRY(std::string document, platform::read_file(path));
  KV_TRY(release::Signed manifest, verify(document));
  return std::optional<release::Signed>{std::move(manifest)};
}

std::string build_folder_name(const release::Release& release) {
  return std::string(kBuildFolderPrefix) + std::to_string(release.version) + "-" +
         release.hash.substr(0, 16);
}

fs::path Install::build(const release::Signed& manifest) const {
  return root / build_folder_name(manifest.release);
}

Result<platform::Command> Install::game(const release::Signed& manifest) const {
  return game_command(build(manifest) / kGameFolder, config->open_tool);
}

}  // namespace kv::install
