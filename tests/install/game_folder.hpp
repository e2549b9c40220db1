#pragma once
// A game folder with a signing key and this build's tools, for the tests of records,
// install_release and play.

#include <filesystem>

#include "fixtures/game_release.hpp"
#include "install/records.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

struct GameFolder {
  TempDir dir;
  Signer signer;
  Config config = fixtures::tool_config();
  std::filesystem::path root = dir / "root";
  install::Install install{root, signer.key(), &config};

  GameFolder() { std::filesystem::create_directory(root); }

  // A release of version `version` whose archive is root/"download.partial".
  release::Signed download(std::uint64_t version, const fixtures::BundleSpec& spec = {}) {
    auto work = dir / ("work-" + std::to_string(version));
    auto archive = fixtures::make_game_archive(work, spec);
    return place(archive, version);
  }
  release::Signed place(const fixtures::GameArchive& archive, std::uint64_t version) {
    std::filesystem::copy_file(archive.path, root / install::kPartialDownload,
                               std::filesystem::copy_options::overwrite_existing);
    return fixtures::sign_game(signer, archive, version);
  }

  std::vector<std::string> staging_folders() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root))
      if (entry.path().filename().string().starts_with("kv-stage-")) names.push_back(entry.path().filename());
    return names;
  }
};

inline bool has_notice(const Error& error, Text text) { return error.notice() && *error.notice() == Notice(text); }

}  // namespace kv::test
