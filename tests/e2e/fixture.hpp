#pragma once
// A game published with the real kvl-publish into a local release folder and installed
// with the real kvl into a game folder the test chooses, for updates published over the
// previous release in the same folder (an archive that grows by appending).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures/bundles.hpp"
#include "release/verify.hpp"
#include "support/noise.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

class LocalReleases {
 public:
  // A bundle of 8 MB of noise and one small file that every update changes.
  explicit LocalReleases(const std::filesystem::path& games) {
    auto made = run({tool("kvl-publish"), "keygen", dir / "secret.key"});
    EXPECT_EQ(made.status, 0) << made.err;
    key_text = made.out.substr(made.out.find("public key: ") + 12, 64);
    bundle = fixtures::make_bundle(dir / "game");
    write_file(bundle / "Contents" / "Resources" / "big.bin", noise(8'000'000, 3));
    write_file(bundle / "Contents" / "Resources" / "patched.txt", "build 1\n");
    EXPECT_EQ(kvl({"choose-folder", games.string()}).status, 0);
    game_root = games / "Kestrine Vell";
  }

  static std::string tool(const std::string& name) {
    return (build_dir() / "tools" / name).string();
  }

  Ran kvl(const std::vector<std::string>& command) const {
    std::vector<std::string> argv{tool("kvl"),  "--data", dir / "config", "--local",
                                  dir / "site", "--key",  key_text};
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv);
  }
  nlohmann::json sync(bool requested = false) const {
    auto ran = kvl(requested ? std::vector<std::string>{"sync", "--requested"}
                             : std::vector<std::string>{"sync"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return nlohmann::json::parse(ran.out, nullptr, false);
  }
  // Publishes the bundle as `version` over the release in the folder, the small file
  // saying which build it is.
  release::Release publish(std::uint64_t version) const {
    write_file(bundle / "Contents" / "Resources" / "patched.txt",
               "build " + std::to_string(version) + "\n");
    auto ran = run({tool("kvl-publish"), "release", "--secret", dir / "secret.key", "--version",
                    std::to_string(version), bundle, dir / "site"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto verified = release::verified(read_file(dir / "site" / "macos-arm64.json"),
                                      *release::load_release_key(key_text), "macos-arm64");
    EXPECT_TRUE(verified);
    return verified ? *verified : release::Release{};
  }
  std::filesystem::path build_of(std::uint64_t version) const {
    for (const auto& entry : std::filesystem::directory_iterator(game_root))
      if (entry.path().filename().string().starts_with("build-" + std::to_string(version) + "-"))
        return entry.path();
    return {};
  }

  TempDir dir;
  std::string key_text;
  std::filesystem::path bundle;
  std::filesystem::path game_root;
};

}  // namespace kv::test
