// Hostile files on the player's disk where kvl reads a small file: the player's
// settings, the game-folder setting, the CA file an operator names and a build's stamps
// record. Whatever stands there, each run ends within a generous limit (the test kills
// it there and fails) and says what went wrong, or goes on where the file only helps.
#include <gtest/gtest.h>

#include <chrono>

#include "base/messages.hpp"
#include "harness/kvl_driver.hpp"
#include "install/file_stamps.hpp"
#include "main/context.hpp"
#include "platform/folders.hpp"
#include "support/hostile_files.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using test::Hostile;
using test::HostileFile;

// Far beyond what any of these runs takes on a busy machine; only a hang meets it.
constexpr std::chrono::seconds kLimit{120};

// As long as the data folder's settings may be: read whole, then refused for its depth.
constexpr std::size_t kDeepSetting = platform::kMaxSettingsFile;

nlohmann::json json_of(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, false);
}

// The English text of the notice a rejected command printed.
std::string notice_of(const test::Ran& ran) {
  auto json = json_of(ran.out);
  return json.is_object() ? json.value("en", "") : "";
}

void expect_ended(const test::Ran& ran) {
  EXPECT_FALSE(ran.hung) << "killed after " << kLimit.count() << " s\n" << ran.out << ran.err;
}

class HostileSettings : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override { site.publish(1, 'a', 1'000'000); }
  test::Ran kvl(const std::vector<std::string>& command) const {
    return test::run_within(kLimit, site.args(command));
  }

  KvlSite site;
};

// The speed cap is read at the start of every download and twice a second during it: a
// file there that cannot be read only leaves the download uncapped.
TEST_P(HostileSettings, TheSpeedCapFileNeverStopsASync) {
  test::plant(GetParam().kind, site.data() / "settings.json", kDeepSetting, R"({"speed":1048576})");
  auto synced = kvl({"sync", "--requested"});
  expect_ended(synced);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(json_of(synced.out)["installed"], 1) << synced.out;

  auto asked = kvl({"speed-cap"});
  expect_ended(asked);
  EXPECT_EQ(asked.status, 1) << asked.out << asked.err;
  EXPECT_EQ(notice_of(asked), msg::settings_unreadable.en) << asked.out;
  EXPECT_NE(asked.err.find("settings.json"), std::string::npos) << asked.err;
}

// The game-folder setting decides where every command works: one that cannot be read
// rejects the command, the reason naming the file.
TEST_P(HostileSettings, TheGameFolderSettingRejectsTheCommandItCannotServe) {
  test::plant(GetParam().kind, site.data() / "folder.json", kDeepSetting,
              *folder_setting_bytes(site.dir / "games" / "Kestrine Vell"));
  auto synced = kvl({"sync"});
  expect_ended(synced);
  EXPECT_EQ(synced.status, 1) << synced.out << synced.err;
  EXPECT_EQ(notice_of(synced), msg::invalid_installation_path.en) << synced.out;
  EXPECT_NE(synced.err.find("folder.json"), std::string::npos) << synced.err;
  EXPECT_FALSE(fs::exists(site.dir / "games")) << "nothing went where the setting would say";
}

INSTANTIATE_TEST_SUITE_P(Files, HostileSettings,
                         testing::ValuesIn(test::hostile_files_and_a_link()), test::hostile_name);

// --ca names a file of the operator's, which may be a link, but only to a regular file.
class HostileCaFile : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override { site.publish(1, 'a', 500'000); }
  std::vector<std::string> args_with_ca(const fs::path& ca) const {
    auto args = site.args({"sync", "--requested"});
    auto option = std::ranges::find(args, "--ca");
    option[1] = ca.string();
    return args;
  }

  KvlSite site;
};

TEST_P(HostileCaFile, IsRefusedWithASentenceNamingIt) {
  fs::path ca = site.dir / "extra-ca.pem";
  test::plant(GetParam().kind, ca, 1 << 20);
  auto synced = test::run_within(kLimit, args_with_ca(ca));
  expect_ended(synced);
  EXPECT_EQ(synced.status, 1) << synced.out << synced.err;
  EXPECT_EQ(notice_of(synced), msg::ca_file_unreadable.en) << synced.out;
  EXPECT_NE(synced.err.find("cannot read the CA file " + ca.string()), std::string::npos)
      << synced.err;
  EXPECT_FALSE(fs::exists(site.game_root() / "current.json"));
}

// "[[[[…" is a regular file of text, in which the TLS library finds no certificate.
INSTANTIATE_TEST_SUITE_P(Files, HostileCaFile,
                         testing::ValuesIn(test::without(test::hostile_files(),
                                                         {Hostile::deep_json})),
                         test::hostile_name);

TEST_F(HostileCaFile, ALinkToTheRealFileIsFollowed) {
  fs::path link = site.dir / "linked-ca.pem";
  fs::create_symlink(site.server().ca_file(), link);
  auto synced = test::run_within(kLimit, args_with_ca(link));
  expect_ended(synced);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(json_of(synced.out)["installed"], 1);
}

// A build's stamps record only spares an update reading the installed files back: one
// that cannot be read, or is no record at all, means they are read back.
class HostileStamps : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override {
    first = site.publish(1, 'a', 600'000, 1'000'000);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
    site.publish(2, 'b', 600'000, 1'000'000);
  }
  fs::path record() const { return site.install().build(first.manifest) / install::kFileStamps; }

  KvlSite site;
  Published first;
};

TEST_P(HostileStamps, AnUpdateGoesOnAndInstallsAnIntactBuild) {
  ASSERT_TRUE(fs::is_regular_file(record()));
  // As long as the real record, which its entry count allows: refused for its depth.
  std::size_t deep = fs::file_size(record());
  test::plant(GetParam().kind, record(), deep);
  auto updated = test::run_within(kLimit, site.args({"sync"}));
  expect_ended(updated);
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(json_of(updated.out)["installed"], 2) << updated.out;
  EXPECT_EQ(json_of(updated.out)["error"], nullptr) << updated.out;
  auto verified = test::run_within(kLimit, site.args({"verify"}));
  expect_ended(verified);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.out, "");
}

INSTANTIATE_TEST_SUITE_P(Files, HostileStamps, testing::ValuesIn(test::hostile_files_and_a_link()),
                         test::hostile_name);

// Every status asks whether a game holds the playing lock, and play takes it: a thing
// that is no lock file in its place only means no game runs, and play is refused.
class HostilePlayingLock : public testing::TestWithParam<HostileFile> {
 protected:
  void SetUp() override {
    site.publish(1, 'a', 300'000);
    ASSERT_EQ(site.sync({"--requested"})["installed"], 1);
  }

  KvlSite site;
};

TEST_P(HostilePlayingLock, NeitherHoldsAStatusNorStartsTheGame) {
  test::plant(GetParam().kind, site.game_root() / install::kPlayingLock, 0, "not ours");
  auto synced = test::run_within(kLimit, site.args({"sync"}));
  expect_ended(synced);
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  EXPECT_EQ(json_of(synced.out)["running"], false) << synced.out;
  EXPECT_EQ(json_of(synced.out)["installed"], 1) << synced.out;
  auto played = test::run_within(kLimit, site.args({"play"}));
  expect_ended(played);
  EXPECT_EQ(played.status, 1) << played.out << played.err;
  EXPECT_NE(notice_of(played).find(install::kPlayingLock), std::string::npos) << played.out;
}

// Any regular file serves as the lock, whatever it holds.
INSTANTIATE_TEST_SUITE_P(Files, HostilePlayingLock,
                         testing::ValuesIn(test::without(test::hostile_files_and_a_link(),
                                                         {Hostile::huge, Hostile::deep_json})),
                         test::hostile_name);

}  // namespace
}  // namespace kv::harness
