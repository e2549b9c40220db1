#include "harness/game_site.hpp"

#include <fcntl.h>

#include <algorithm>

#include "download/blocks.hpp"
#include "fixtures/archives.hpp"
#include "fixtures/bundles.hpp"
#include "platform/descriptor.hpp"
#include "release/canonical.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::harness {

namespace fs = std::filesystem;

Published publish_game(const test::Signer& signer, const fs::path& work, const fs::path& site,
                       std::uint64_t version, char marker, std::size_t payload,
                       std::size_t unchanged, const std::string& script) {
  fs::remove_all(work);
  fixtures::BundleSpec spec;
  if (!script.empty()) spec.script = script;
  fixtures::make_bundle(work / "tree", spec);
  std::string data(payload, '\0');
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<char>((i * 2654435761u) >> 13);
  data[data.size() / 2] = marker;
  test::write_file(work / "tree" / "Kestrine Vell.app" / "Contents" / "Resources" / "data.bin",
                   data);
  if (unchanged > 0) {
    data.resize(unchanged);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 40503u) >> 7);
    test::write_file(work / "tree" / kUnchangedFile, data);
  }
  auto zipped = test::run(
      {"sh", "-c",
       "cd " + test::shell_quote(work / "tree") + " && zip -q -X -0 -r -y ../game.zip ."});
  EXPECT_EQ(zipped.status, 0) << zipped.err;
  std::string bytes = test::read_file(work / "game.zip");
  auto release =
      test::Signer::release_of(bytes, version, kBlock, "macos-arm64", "ZizarovoDevi-Game.zip",
                               fixtures::unpacked_size(work / "tree"));
  auto manifest = signer.sign(release);
  fs::create_directories(site);
  test::write_file(site / "ZizarovoDevi-Game.zip", bytes);
  test::write_file(site / "macos-arm64.json", release::canonical(manifest));
  return {manifest, bytes};
}

std::uint64_t verified_prefix(const fs::path& partial, const release::Release& release) {
  auto file = platform::Descriptor::open(partial, O_RDONLY);
  if (!file) return 0;
  std::uint64_t offset = 0;
  std::string buffer;
  for (const auto& chunk : release.chunks) {
    buffer.resize(chunk.size);
    if (!download::read_valid(*file, offset, buffer, chunk.hash)) break;
    offset += chunk.size;
  }
  return offset;
}

std::vector<bool> held_blocks(const fs::path& partial, const release::Release& release) {
  std::vector<bool> held;
  auto file = platform::Descriptor::open(partial, O_RDONLY);
  std::uint64_t offset = 0;
  std::string buffer;
  for (const auto& chunk : release.chunks) {
    buffer.resize(chunk.size);
    held.push_back(file && download::read_valid(*file, offset, buffer, chunk.hash));
    offset += chunk.size;
  }
  return held;
}

namespace {

// Expects every block of `offered` in the partial file to be whole and verified, never
// written, or one of at most two whose write was cut short (see expect_consistent).
void expect_only_verified_blocks(const fs::path& partial, const release::Release& offered) {
  const std::string bytes = test::read_file(partial);
  EXPECT_LE(bytes.size(), offered.size) << "download.partial runs past the archive";
  const std::vector<bool> held = held_blocks(partial, offered);
  constexpr std::uint64_t kPage = 4096;
  std::size_t cut_short = 0;
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < offered.chunks.size() && start < bytes.size(); ++i) {
    const std::string_view block = std::string_view(bytes).substr(start, offered.chunks[i].size);
    const auto zeros = [](std::string_view part) {
      return std::ranges::all_of(part, [](char c) { return c == 0; });
    };
    const bool runs_past_end = block.size() < offered.chunks[i].size;
    if (!held[i] && !zeros(block)) {
      ++cut_short;
      EXPECT_TRUE(runs_past_end ||
                  zeros(block.substr(block.size() - std::min(kPage, block.size()))))
          << "download.partial holds block " << i << " at " << start
          << " unverified, written whole";
    }
    start += offered.chunks[i].size;
  }
  EXPECT_LE(cut_short, 2u) << "download.partial holds " << cut_short << " unverified blocks";
}

}  // namespace

std::optional<release::Signed> expect_consistent(const install::Install& install,
                                                 const release::Release& offered) {
  auto record = install.current();
  EXPECT_TRUE(record) << "current.json must always read: " << record.error().describe();
  if (record && *record) {
    auto build = install.build(**record);
    EXPECT_EQ(test::read_file(build / install::kReleaseRecord),
              test::read_file(install.root / install::kCurrentRecord))
        << "current.json names a build folder that holds it";
    auto game = install.game(**record);
    EXPECT_TRUE(game) << "current.json names a startable build: " << game.error().describe();
  }
  fs::path partial = install.root / install::kPartialDownload;
  if (fs::exists(partial)) expect_only_verified_blocks(partial, offered);
  return record ? *record : std::nullopt;
}

std::vector<std::string> leftovers_of_ours(const install::Install& install, const fs::path& data) {
  std::vector<fs::path> named;
  if (auto record = install.current(); record && *record) named.push_back(install.build(**record));
  if (fs::is_regular_file(install.partial_download()))
    if (auto waiting = install.verify(test::read_file(install.root / install::kPartialRelease)))
      named.push_back(install.build(*waiting));
  std::vector<std::string> left;
  for (const auto& prefix : {"kv-stage-", "kv-retired-", ".tmp", "build-"})
    for (const auto& name : test::names_starting_with(install.root, prefix))
      if (std::ranges::find(named, install.root / name) == named.end()) left.push_back(name);
  for (const auto& name : test::names_starting_with(data, ".tmp")) left.push_back("data/" + name);
  std::ranges::sort(left);
  return left;
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> paths;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error))
    paths.push_back(it->path().lexically_relative(root).string());
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace kv::harness
