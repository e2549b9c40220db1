// Releases published over the one before them: the new archive grows by appending, so a
// launcher keeps the previous archive's blocks in place. Every real unpack tool and our
// own reader must see exactly the new bundle, never the bytes left behind.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "fixtures/bundles.hpp"
#include "fixtures/game_release.hpp"
#include "install/staging.hpp"
#include "install/zip.hpp"
#include "release/verify.hpp"
#include "support/noise.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string tool() {
  return (test::build_dir() / "tools" / "kvl-publish").string();
}

std::map<std::string, std::uint64_t> local_offsets(const std::string& archive) {
  auto zip = install::zip::Archive::open_memory(archive);
  EXPECT_TRUE(zip) << zip.error().describe();
  std::map<std::string, std::uint64_t> offsets;
  if (zip)
    for (const auto& entry : zip->entries()) offsets[entry.name] = entry.local_offset;
  return offsets;
}

class AppendedArchive : public testing::Test {
 protected:
  void SetUp() override {
    auto made = test::run({tool(), "keygen", dir / "secret.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    key = *release::load_release_key(made.out.substr(made.out.find("public key: ") + 12, 64));
    make_game();
  }

  void make_game() {
    fs::remove_all(dir / "game");
    bundle = fixtures::make_bundle(dir / "game");
    resources = bundle / "Contents" / "Resources";
    fs::create_directories(resources);
    // Large stored and deflated entries, and small ones that share blocks.
    test::write_file(resources / "stored.bin", test::noise(6'000'000, 1));
    std::string text;
    while (text.size() < 3'000'000) text += "vertex " + std::to_string(text.size() % 7919) + "\n";
    test::write_file(resources / "mesh.txt", text);
    for (int i = 0; i < 20; ++i)
      test::write_file(resources / ("small" + std::to_string(i)), test::noise(9'000 + i, 10 + i));
  }

  test::Ran publish(std::uint64_t version, const fs::path& site,
                    const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{
        tool(), "release", "--secret", dir / "secret.key", "--version", std::to_string(version)};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {bundle, site});
    return test::run(argv);
  }
  release::Release published(const fs::path& site) {
    auto verified =
        release::verified(test::read_file(site / "macos-arm64.json"), key, "macos-arm64");
    EXPECT_TRUE(verified) << verified.error().describe();
    return verified ? *verified : release::Release{};
  }
  // A small change: one small file edited, one removed, one added.
  void patch() {
    test::write_file(resources / "small3", test::noise(9'100, 99));
    fs::remove(resources / "small7");
    test::write_file(resources / "added", "a file the first release did not have\n");
  }

  test::TempDir dir;
  release::Key key;
  fs::path bundle, resources;
};

TEST_F(AppendedArchive, BeginsWithThePreviousArchiveAndEveryReaderSeesOnlyTheNewBundle) {
  ASSERT_EQ(publish(1, dir / "site").status, 0);
  const auto first = published(dir / "site");
  const std::string before = test::read_file(dir / "site" / first.archive);
  fs::copy(dir / "site", dir / "again");
  patch();
  auto ran = publish(2, dir / "site");
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_NE(ran.out.find("begins with build 1's archive"), std::string::npos) << ran.out;
  const auto second = published(dir / "site");
  const std::string after = test::read_file(dir / "site" / second.archive);

  // The previous archive is the prefix, its blocks the first blocks, and unchanged
  // entries stay where they were.
  ASSERT_GT(after.size(), before.size());
  EXPECT_EQ(after.substr(0, before.size()), before);
  ASSERT_GT(second.chunks.size(), first.chunks.size());
  EXPECT_TRUE(std::equal(first.chunks.begin(), first.chunks.end(), second.chunks.begin()));
  auto old_offsets = local_offsets(before), new_offsets = local_offsets(after);
  const std::string top = "Kestrine Vell.app/Contents/Resources/";
  for (const char* same : {"stored.bin", "mesh.txt", "small0", "small19"})
    EXPECT_EQ(new_offsets[top + same], old_offsets[top + same]) << same;
  for (const char* moved : {"small3", "added"}) EXPECT_GE(new_offsets[top + moved], before.size());
  EXPECT_FALSE(new_offsets.contains(top + "small7"));

  // The same previous release and bundle give the same bytes.
  ASSERT_EQ(publish(2, dir / "again").status, 0);
  EXPECT_EQ(test::read_file(dir / "again" / second.archive), after);

  // Real tools and our own unpack write exactly the bundle: the removed file and the
  // replaced bytes stay unreferenced.
  const fs::path archive = dir / "site" / second.archive;
  auto tested = test::run({"unzip", "-tq", archive});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  const fs::path game = dir / "game";
  struct Unpack {
    const char* name;
    std::vector<std::string> argv;
  };
  const fs::path out = dir / "out";
  const Unpack unpacks[] = {
      {"bsdtar", {"bsdtar", "-x", "-f", archive, "-C", out / "bsdtar"}},
      {"unzip", {"unzip", "-q", archive, "-d", out / "unzip"}},
      {"zipfile",
       {"python3", "-c",
        "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])", archive,
        out / "zipfile"}},
  };
  for (const auto& unpack : unpacks) {
    fs::create_directories(out / unpack.name);
    auto unpacked = test::run(unpack.argv);
    EXPECT_EQ(unpacked.status, 0) << unpack.name << unpacked.err;
    auto same = test::run({"diff", "-r", game, out / unpack.name});
    EXPECT_EQ(same.status, 0) << unpack.name << same.out;
  }
  fs::create_directories(out / "ours");
  auto ours =
      install::unpack_and_prove(archive, out / "ours", second.unpacked, fixtures::tool_config());
  ASSERT_TRUE(ours) << ours.error().describe();
  auto same = test::run({"diff", "-r", game, out / "ours"});
  EXPECT_EQ(same.status, 0) << same.out;
}

// When the archive is written fresh instead: asked for, or when appending would leave
// more than the bound unreferenced.
TEST_F(AppendedArchive, IsWrittenFreshWhenAskedOrWhenTheBytesLeftBehindPassTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool large_change;
    bool appended;
  };
  const Case cases[] = {
      {"small change", {}, false, true},
      {"compact", {"--compact"}, false, false},
      {"large change", {}, true, false},
      {"large change, bound raised", {"--unreferenced", "100"}, true, true},
      {"small change, no bytes may stay behind", {"--unreferenced", "0"}, false, false},
  };
  ASSERT_EQ(publish(1, dir / "first").status, 0);
  const auto first = published(dir / "first");
  const std::string before = test::read_file(dir / "first" / first.archive);
  std::uint64_t version = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "site");
    fs::copy(dir / "first", dir / "site");
    make_game();
    if (c.large_change)
      test::write_file(resources / "stored.bin", test::noise(6'000'000, 2));
    else
      patch();
    auto ran = publish(version++, dir / "site", c.flags);
    ASSERT_EQ(ran.status, 0) << ran.err;
    const auto next = published(dir / "site");
    const std::string after = test::read_file(dir / "site" / next.archive);
    EXPECT_EQ(after.compare(0, before.size(), before) == 0, c.appended);
    EXPECT_EQ(ran.out.find("written fresh") == std::string::npos, c.appended) << ran.out;
    if (c.appended) {
      auto zip = install::zip::Archive::open_memory(after);
      ASSERT_TRUE(zip);
      std::uint64_t referenced = after.size() - zip->directory_start();
      for (std::size_t i = 0; i < zip->entries().size(); ++i)
        referenced += *zip->open_entry(i) - zip->entries()[i].local_offset +
                      zip->entries()[i].compressed_size;
      const double share = c.flags.empty() ? 0.125 : 1.0;
      EXPECT_LE(static_cast<double>(after.size() - referenced), share * after.size());
    }
  }
}

}  // namespace
}  // namespace kv
