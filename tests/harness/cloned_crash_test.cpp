// An update published over the previous release (its archive grows by appending) on a
// file system that clones, killed with SIGKILL while its download starts as a clone of
// the installed archive, while the appended blocks arrive (each hashed on from the
// kept digest state, then written after the prefix), and once they are all in place,
// as the download's digest ends. After every kill the record names a complete build;
// the next check nobody asked for resumes, fetches none of the installed archive's
// bytes, installs the update and leaves nothing of ours behind. Needs XFS with reflink
// on a loop device (root); skipped otherwise.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "fixtures/bundles.hpp"
#include "harness/kvl_driver.hpp"
#include "release/verify.hpp"
#include "support/cloning_disk.hpp"
#include "support/noise.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;

class ClonedUpdateKills;

struct Point {
  std::string name;
  std::function<bool(ClonedUpdateKills&)> when;
};

void PrintTo(const Point& point, std::ostream* out) {
  *out << point.name;
}

class ClonedUpdateKills : public testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "no XFS with reflink here (needs root and mkfs.xfs)";
    ASSERT_TRUE(site.signer.secret().write(site.dir / "secret.key"));
    bundle = fixtures::make_bundle(site.dir / "game");
    test::write_file(bundle / "Contents" / "Resources" / "big.bin", test::noise(8'000'000, 3));
    site.choose_folder(disk.path() / "games");
    installed = publish(1);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    offered = publish(2);
    ASSERT_GT(offered.size, installed.size);
    archive_path = "/" + offered.archive;
    site.server().clear_requests();
  }

  // Publishes build `version` with kvl-publish over the release on the site: 600 kB of
  // the game change, so the archive grows by about that much (and stays appended: the
  // replaced bytes left unreferenced stay well under an eighth of it).
  release::Release publish(std::uint64_t version) {
    test::write_file(bundle / "Contents" / "Resources" / "patched.bin",
                     test::noise(600'000, 100 + version));
    auto ran = test::run({(test::build_dir() / "tools" / "kvl-publish").string(), "release",
                          "--secret", (site.dir / "secret.key").string(), "--version",
                          std::to_string(version), bundle.string(), (site.dir / "site").string()});
    EXPECT_EQ(ran.status, 0) << ran.err;
    auto verified = release::verified(test::read_file(site.dir / "site" / "macos-arm64.json"),
                                      site.signer.key(), "macos-arm64");
    EXPECT_TRUE(verified);
    return verified ? *verified : release::Release{};
  }

 public:
  fs::path partial() const { return site.game_root() / install::kPartialDownload; }
  test::CloningDisk disk;
  KvlSite site;
  fs::path bundle;
  release::Release installed, offered;
  std::string archive_path;
};

std::vector<Point> points() {
  return {
      // The clone is made under a temporary name and renamed: the kill lands at the first
      // sign of either, as soon as the watcher sees it.
      {"MidClone",
       [](ClonedUpdateKills& rig) {
         return any_named(rig.site.game_root(), ".tmp") || fs::exists(rig.partial());
       }},
      // The server trickles the appended bytes: the clone is in place and the first of
      // them are on their way. The digest goes on from the installed archive's kept
      // state over each of them before it is written, so the kill lands mid-digest too.
      {"MidAppend",
       [](ClonedUpdateKills& rig) {
         return !rig.site.server().requests_for(rig.archive_path).empty() &&
                length_of(rig.partial()) > rig.installed.size;
       }},
      // Every block is in place: the digest over the appended bytes ends and the archive
      // is checked, or the unpack has just begun.
      {"DigestEnding",
       [](ClonedUpdateKills& rig) {
         return verified_prefix(rig.partial(), rig.offered) == rig.offered.size;
       }},
  };
}

TEST_P(ClonedUpdateKills, LeaveOneCompleteGameAndTheNextRunFetchesOnlyTheAppendedBytes) {
  const Point& point = GetParam();
  site.server().set_fault(archive_path, test::Fault::of(test::Fault::Kind::slow, 64 << 10));
  std::string ended = site.run_killed(
      {"sync", "--requested"}, [&] { return point.when(*this); }, std::chrono::seconds(60));

  auto install = site.install();
  auto record = expect_consistent(install, offered);
  ASSERT_TRUE(record) << "an update never leaves the game without a record";
  EXPECT_TRUE(install.game(*record)) << "the build the record names starts";
  std::uint64_t kept = verified_prefix(partial(), offered);

  site.server().clear_faults();
  site.server().clear_requests();
  auto status = site.sync();
  EXPECT_EQ(status["installed"], 2) << status.dump();
  EXPECT_EQ(status["error"], nullptr);
  auto now = expect_consistent(install, offered);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->release.hash, offered.hash);
  EXPECT_EQ(leftovers_of_ours(install, site.data()), std::vector<std::string>{})
      << "left behind by the killed run";
  EXPECT_FALSE(fs::exists(partial()));
  for (const auto& request : site.server().requests_for(archive_path)) {
    unsigned long long first = 0;
    ASSERT_EQ(std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%llu-", &first), 1);
    EXPECT_GE(first, std::max(kept, installed.size))
        << "neither the installed archive nor verified blocks are fetched again";
  }
  std::printf("CRASH|cloned update|%s|%s|record %llu|kept %llu bytes\n", point.name.c_str(),
              ended.c_str(), static_cast<unsigned long long>(record->release.version),
              static_cast<unsigned long long>(kept));
}

INSTANTIATE_TEST_SUITE_P(Update, ClonedUpdateKills, testing::ValuesIn(points()),
                         [](const testing::TestParamInfo<Point>& info) { return info.param.name; });

}  // namespace
}  // namespace kv::harness
