// An update to an archive appended to the installed one, on a file system that clones:
// the download starts as a clone of "cache.zip" and takes its blocks as in place only
// while the record beside it proves the file is what its install verified; on any doubt
// every block is read and checked, and a damaged one fetched again.
#include <gtest/gtest.h>

#include <optional>

#include "e2e/fixture.hpp"
#include "install/cache_record.hpp"
#include "install/records.hpp"
#include "support/cloning_disk.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class ClonedUpdate : public testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "no XFS with reflink here (needs root and mkfs.xfs)";
    game.emplace(disk.path() / "games");
    game->publish(1);
    ASSERT_EQ(game->sync(true)["installed"], 1);
    ASSERT_TRUE(fs::exists(game->build_of(1) / install::kCacheRecord));
  }

  test::CloningDisk disk;
  std::optional<test::LocalReleases> game;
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
    const fs::path build = game->build_of(version);
    const fs::path cache = build / install::kCachedArchive;
    const std::string before = test::read_file(cache);
    auto record = install::read_cache_record(build / install::kCacheRecord);
    ASSERT_TRUE(record);
    const auto next = game->publish(++version);
    const std::string published = test::read_file(game->dir / "site" / next.archive);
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

    ASSERT_EQ(game->sync()["installed"], version);
    const std::string after = test::read_file(game->build_of(version) / install::kCachedArchive);
    EXPECT_EQ(after == published, !c.in_place);
    if (c.in_place) {
      EXPECT_EQ(after.substr(0, damaged.size()), damaged);
    }
    EXPECT_TRUE(fs::exists(game->build_of(version) / install::kCacheRecord));
  }
}

// The file `name` of build `version`'s game.
fs::path game_file(const test::LocalReleases& game, std::uint64_t version, const char* name) {
  for (const auto& entry : fs::recursive_directory_iterator(game.build_of(version) / "game"))
    if (entry.path().filename() == name) return entry.path();
  return {};
}

// The kept archive of an update installed from an appended release also holds the
// previous build's directory and replaced entry, unreferenced: verify judges the game by
// the entries the new directory names, and repair restores both an entry kept from the
// previous archive and an appended one, fetching the kept archive's damaged block again.
TEST_F(ClonedUpdate, VerifyAndRepairWorkOnAnAppendedArchive) {
  const auto next = game->publish(2);
  ASSERT_EQ(game->sync()["installed"], 2);
  const std::string published = test::read_file(game->dir / "site" / next.archive);
  auto verified = game->kvl({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");

  const fs::path kept = game_file(*game, 2, "big.bin");
  const fs::path appended = game_file(*game, 2, "patched.txt");
  std::string big = test::read_file(kept);
  big[big.size() / 2] ^= 0x5a;
  test::write_file(kept, big);
  test::write_file(appended, "build 1\n");
  // A byte inside the kept entry's data, in the prefix the update took in place.
  const fs::path cache = game->build_of(2) / install::kCachedArchive;
  std::string archive = published;
  archive[1'000'000] ^= 0x5a;
  test::write_file(cache, archive);

  verified = game->kvl({"verify"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_NE(verified.out.find("changed " + kept.string() + "\n"), std::string::npos)
      << verified.out;
  EXPECT_NE(verified.out.find("changed " + appended.string() + "\n"), std::string::npos)
      << verified.out;

  auto repaired = game->kvl({"repair"});
  ASSERT_EQ(repaired.status, 0) << repaired.err;
  verified = game->kvl({"verify"});
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(test::read_file(game_file(*game, 2, "patched.txt")), "build 2\n");
  EXPECT_TRUE(test::read_file(game->build_of(2) / install::kCachedArchive) == published)
      << "the damaged block is fetched again";
}

}  // namespace
}  // namespace kv
