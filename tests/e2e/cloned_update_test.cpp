// An update to an archive appended to the installed one, on a file system that clones:
// the download starts as a clone of "cache.zip" and takes its blocks as in place only
// while the record beside it proves the file is what its install verified; on any doubt
// every block is read and checked, and a damaged one fetched again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/bundles.hpp"
#include "install/cache_record.hpp"
#include "install/records.hpp"
#include "release/verify.hpp"
#include "support/cloning_disk.hpp"
#include "support/noise.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string tool(const std::string& name) {
  return (test::build_dir() / "tools" / name).string();
}

class ClonedUpdate : public testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "no XFS with reflink here (needs root and mkfs.xfs)";
    auto made = test::run({tool("kvl-publish"), "keygen", dir / "secret.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    key_text = made.out.substr(made.out.find("public key: ") + 12, 64);
    bundle = fixtures::make_bundle(dir / "game");
    test::write_file(bundle / "Contents" / "Resources" / "big.bin", test::noise(8'000'000, 3));
    test::write_file(bundle / "Contents" / "Resources" / "patched.txt", "build 1\n");
    ASSERT_EQ(kvl({"choose-folder", (disk.path() / "games").string()}).status, 0);
    publish(1);
    ASSERT_EQ(sync(true)["installed"], 1);
    ASSERT_TRUE(fs::exists(build_of(1) / install::kCacheRecord));
  }

  test::Ran kvl(const std::vector<std::string>& command) {
    std::vector<std::string> argv{tool("kvl"),  "--data", dir / "config", "--local",
                                  dir / "site", "--key",  key_text};
    argv.insert(argv.end(), command.begin(), command.end());
    return test::run(argv);
  }
  json sync(bool requested = false) {
    auto ran = kvl(requested ? std::vector<std::string>{"sync", "--requested"}
                             : std::vector<std::string>{"sync"});
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    return json::parse(ran.out, nullptr, false);
  }
  release::Release publish(std::uint64_t version) {
    auto ran = test::run({tool("kvl-publish"), "release", "--secret", dir / "secret.key",
                          "--version", std::to_string(version), bundle, dir / "site"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto verified = release::verified(test::read_file(dir / "site" / "macos-arm64.json"),
                                      *release::load_release_key(key_text), "macos-arm64");
    EXPECT_TRUE(verified);
    return verified ? *verified : release::Release{};
  }
  fs::path game_root() const { return disk.path() / "games" / "Kestrine Vell"; }
  fs::path build_of(std::uint64_t version) const {
    for (const auto& entry : fs::directory_iterator(game_root()))
      if (entry.path().filename().string().starts_with("build-" + std::to_string(version) + "-"))
        return entry.path();
    return {};
  }

  test::CloningDisk disk;
  test::TempDir dir;
  std::string key_text;
  fs::path bundle;
};

// The damage is made where no entry of the new build reads it: in the old directory,
// which the appended archive keeps unreferenced. So the update succeeds either way, and
// the new "cache.zip" shows whether the launcher read and checked the prefix: checked,
// the damaged block is fetched again and the archive is the published one.
TEST_F(ClonedUpdate, TakesThePrefixInPlaceOnlyWhileTheRecordProvesTheArchiveUntouched) {
  struct Case {
    const char* name;
    bool record_kept;  // the record is made again for the damaged file: it proves it
    bool record_removed;
    bool in_place;
  };
  // In this order: the last leaves the damage in the new archive it keeps.
  const Case cases[] = {
      {"the file changed after its install: read and checked", false, false, false},
      {"no record: read and checked", false, true, false},
      {"a record that proves the file: in place, unread", true, false, true},
  };
  std::uint64_t version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path build = build_of(version);
    const fs::path cache = build / install::kCachedArchive;
    const std::string before = test::read_file(cache);
    auto record = install::read_cache_record(build / install::kCacheRecord);
    ASSERT_TRUE(record);
    test::write_file(bundle / "Contents" / "Resources" / "patched.txt",
                     "build " + std::to_string(++version) + "\n");
    const auto next = publish(version);
    const std::string published = test::read_file(dir / "site" / next.archive);
    ASSERT_EQ(published.substr(0, before.size()), before);

    // A byte of the installed archive's last directory header: unreferenced once appended.
    std::string damaged = before;
    damaged[damaged.size() - 30] ^= 0x5a;
    test::write_file(cache, damaged);
    if (c.record_kept) {
      fs::remove(build / install::kCacheRecord);
      release::Release installed;
      installed.size = record->size;
      installed.hash = record->hash;
      ASSERT_TRUE(install::write_cache_record(build, installed, record->digest));
    }
    if (c.record_removed) fs::remove(build / install::kCacheRecord);

    ASSERT_EQ(sync()["installed"], version);
    const std::string after = test::read_file(build_of(version) / install::kCachedArchive);
    EXPECT_EQ(after == published, !c.in_place);
    if (c.in_place) {
      EXPECT_EQ(after.substr(0, damaged.size()), damaged);
    }
    EXPECT_TRUE(fs::exists(build_of(version) / install::kCacheRecord));
  }
}

}  // namespace
}  // namespace kv
