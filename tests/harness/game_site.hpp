#pragma once
// What the harness tests share: a real game release published on a site folder (the
// fault server or kvl serve it), and the checks that a game folder is consistent
// whatever happened to the run that left it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "install/records.hpp"
#include "release/manifest.hpp"
#include "support/listing.hpp"
#include "support/releases.hpp"

namespace kv::harness {

inline constexpr std::uint64_t kBlock = 64 * 1024;

struct Published {
  release::Signed manifest;
  std::string archive;  // the archive's bytes
};

// A game bundle with `payload` bytes of stored data (so the archive has many blocks),
// zipped by Info-ZIP and published as build `version` on `site`, with the manifest at
// "macos-arm64.json". `marker` makes two builds differ. `unchanged` bytes of a second
// file, the same in every build, give an update a large file to take from the
// installed build. `script`, when given, is the game's program.
Published publish_game(const test::Signer& signer, const std::filesystem::path& work,
                       const std::filesystem::path& site, std::uint64_t version, char marker = 'a',
                       std::size_t payload = 2'000'000, std::size_t unchanged = 0,
                       const std::string& script = {});

// Where publish_game puts its file of unchanged bytes, inside the game folder.
inline constexpr std::string_view kUnchangedFile =
    "Kestrine Vell.app/Contents/Resources/shared.bin";

// Bytes of `partial` that form whole, verified blocks of `release` from its start.
std::uint64_t verified_prefix(const std::filesystem::path& partial,
                              const release::Release& release);

// Which blocks of `release` `partial` holds whole and verified at their offsets, by index.
std::vector<bool> held_blocks(const std::filesystem::path& partial,
                              const release::Release& release);

// What a game folder must look like after any run, finished or killed:
// - "current.json", when present, verifies and names a build folder that holds the
//   same record and whose game passes the game check;
// - "download.partial", when present, holds at each block's offset either that block,
//   verified, or nothing (zeros: never written), or a block whose write was cut short
//   (its bytes stop, zeros follow to its end or the file ends in it), at most two of
//   those: the download writes each block as soon as it verifies, in any order, two
//   at a time. A block with a wrong byte written whole is none of these.
// Returns the record, if any.
std::optional<release::Signed> expect_consistent(const install::Install& install,
                                                 const release::Release& offered);

using test::staging_folders;

// What a killed run of ours left that the next command must have swept: staging
// folders, marked builds and record temporaries in the game folder and temporaries in
// `data`, and build folders that neither the record names nor the partial download is
// to become. Names relative to their folder, sorted; empty when nothing is left.
std::vector<std::string> leftovers_of_ours(const install::Install& install,
                                           const std::filesystem::path& data);

// The length of the file at `path`; 0 when there is none.
inline std::uint64_t length_of(const std::filesystem::path& path) {
  std::error_code missing;
  auto length = std::filesystem::file_size(path, missing);
  return missing ? 0 : length;
}

// Whether the folder `root` holds an entry whose name begins with `prefix`.
inline bool any_named(const std::filesystem::path& root, std::string_view prefix) {
  std::error_code error;
  for (std::filesystem::directory_iterator it(root, error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error))
    if (it->path().filename().string().starts_with(prefix)) return true;
  return false;
}

// Files and folders below `root`, as relative paths, sorted.
std::vector<std::string> tree(const std::filesystem::path& root);

}  // namespace kv::harness
