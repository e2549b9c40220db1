// A game published with kvl-publish release, served by nginx and kept current by kvl:
// after a patch that changes one entry's length, the update fetches that entry's blocks
// and the directory's, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures/bundles.hpp"
#include "install/zip.hpp"
#include "release/verify.hpp"
#include "servers/nginx.hpp"
#include "support/noise.hpp"
#include "support/releases.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::noise;

// Runs the built command-line tools against a local nginx and judges an update by the byte ranges
// in the server's access log. SetUp creates the signing key and starts the server on the site
// folder; publish then writes a version there and sync has the client install it. The key text
// printed by keygen ties the two together: publish checks the signed document with it, and sync
// hands it to the client. Version 1 must be installed before version 2 is published, so the second
// sync is an update.
struct Range {
  std::uint64_t first = 0, last = 0;
};

// The byte ranges nginx served of `archive`, from its access log.
std::vector<Range> ranges_served(const fs::path& log, const std::string& archive) {
  std::vector<Range> ranges;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    // The slash and the space pin the whole file name, so a longer name containing this one does
    // not match.
    if (line.find("/" + archive + " ") == std::string::npos) continue;
    auto at = line.find("bytes=");
    EXPECT_NE(at, std::string::npos) << line;
    // EXPECT_NE records the failure but does not return, and npos must not be used as an offset
    // below.
    if (at == std::string::npos) continue;
    Range range;
    std::sscanf(line.c_str() + at, "bytes=%lu-%lu", &range.first, &range.last);
    ranges.push_back(range);
  }
  return ranges;
}

class PublishedUpdate : public testing::Test {
 protected:
  void SetUp() override {
    auto made = test::run({tool("kvl-publish"), "keygen", dir / "secret.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The label is 12 characters long, so the copy starts at the key itself and takes its 64
    // characters.
    key_text = made.out.substr(made.out.find("public key: ") + 12, 64);
    fs::create_directories(dir / "site");
    nginx = std::make_unique<test::Nginx>(dir / "site");
  }
  static std::string tool(const std::string& name) {
    return (test::build_dir() / "tools" / name).string();
  }
  // The game: a bundle with six assets, some deflated text, some incompressible.
  fs::path make_game(const std::string& patch) {
    fs::remove_all(dir / "game");
    auto bundle = fixtures::make_bundle(dir / "game");
    for (int i = 0; i < 6; ++i) {
      auto name = bundle / "Contents" / "Resources" / ("asset" + std::to_string(i) + ".bin");
      // Each line holds the length so far modulo 9973 ("mesh 0", then "mesh 7"), so every call
      // builds the same text.
      std::string text;
      while (text.size() < 900'000) text += "mesh " + std::to_string(text.size() % 9973) + "\n";
      test::write_file(name, i % 2 ? noise(1'700'000 + i * 1000, i) : text);
    }
    auto patched = bundle / "Contents" / "Resources" / "asset3.bin";
    // Appending keeps the asset's earlier bytes; an empty patch leaves it as it was.
    test::write_file(patched, test::read_file(patched) + patch);
    return bundle;
  }
  release::Release publish(const fs::path& bundle, std::uint64_t version) {
    auto ran = test::run({tool("kvl-publish"), "release", "--secret", dir / "secret.key",
                          "--version", std::to_string(version), bundle, dir / "site"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto key = release::load_release_key(key_text);
    auto document = test::read_file(dir / "site" / "macos-arm64.json");
    auto verified = release::verified(document, *key, "macos-arm64");
    EXPECT_TRUE(verified) << document;
    return verified ? *verified : release::Release{};
  }
  json sync(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{tool("kvl"),
                                  "--data",
                                  dir / "config",
                                  "--base",
                                  nginx->base(),
                                  "--ca",
                                  nginx->ca_file().string(),
                                  "--key",
                                  key_text,
                                  "--event-origin",
                                  nginx->base(),
                                  "sync"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto ran = test::run(argv);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    // With exceptions off, output that is not JSON gives a discarded value instead of a throw
    // here.
    return json::parse(ran.out, nullptr, false);
  }

  // Members are destroyed in reverse order, so the server goes before the folder it serves.
  test::TempDir dir;
  std::string key_text;
  std::unique_ptr<test::Nginx> nginx;
};

TEST_F(PublishedUpdate, ALengthChangingPatchFetchesOnlyThatEntrysBlocksAndTheDirectory) {
  publish(make_game(""), 1);
  ASSERT_EQ(sync({"--requested"})["installed"], 1);
  auto next = publish(make_game("a patch of 22 bytes..."), 2);
  ASSERT_EQ(sync()["installed"], 2);

  std::string archive = test::read_file(dir / "site" / next.archive);
  auto zip = install::zip::Archive::open_memory(archive);
  ASSERT_TRUE(zip);
  auto index = zip->find("Kestrine Vell.app/Contents/Resources/asset3.bin");
  ASSERT_TRUE(index);
  const auto& entry = zip->entries()[*index];
  // The data starts after a local header of variable length, so the end is counted from the data's
  // offset, not from local_offset.
  std::uint64_t entry_end = *zip->open_entry(*index) + entry.compressed_size;
  std::uint64_t fetched = 0;
  bool directory_fetched = false;
  // The log covers both syncs; the archive's name keeps the first download out.
  for (auto range : ranges_served(nginx->access_log(), next.archive)) {
    bool in_entry = range.first >= entry.local_offset && range.last < entry_end;
    bool in_directory = range.first >= zip->directory_start() && range.last < archive.size();
    EXPECT_TRUE(in_entry || in_directory) << range.first << "-" << range.last;
    directory_fetched |= in_directory;
    // Both ends are inclusive: bytes=0-99 is 100 bytes.
    fetched += range.last - range.first + 1;
  }
  EXPECT_TRUE(directory_fetched);
  EXPECT_GT(fetched, 0u);
  // Ranges that each lie within bounds could still repeat; the total catches that. For a 100-byte
  // entry and a 20-byte directory tail, at most 120 bytes may be fetched.
  EXPECT_LE(fetched, entry_end - entry.local_offset + (archive.size() - zip->directory_start()));
}

}  // namespace
}  // namespace kv
