#include "install/records.hpp"

#include "base/messages.hpp"
#include "install/game.hpp"
#include "release/record.hpp"

namespace kv::install {
namespace fs = std::filesystem;

Result<release::Signed> Install::verify(std::string_view document) const {
  return release::verified_document(document, key, config->platform);
}

Result<std::optional<release::Signed>> Install::current() const {
  KV_TRY(std::optional<std::string> document,
         release::read_record(root / kCurrentRecord, Error(msg::invalid_installation_record)));
  if (!document) return std::optional<release::Signed>{};
  KV_TRY(release::Signed manifest, verify(*document));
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
