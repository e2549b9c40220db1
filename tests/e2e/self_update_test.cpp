// The self-update end to end: the headless driver kvl stages and hands over to a newer
// build and exits 0, a copy of kvl running as the pending build confirms itself, and
// the window launcher hands over to a newer cached build before any window exists.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/game_release.hpp"
#include "launcher/launcher_builds.hpp"
#include "launcher/updater.hpp"
#include "platform/folders.hpp"
#include "release/canonical.hpp"
#include "servers/fault_server.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using launcher::kCurrentReceipt;
using launcher::kExecutable;
using launcher::kPendingReceipt;
using nlohmann::json;

constexpr std::uint64_t kShipped = 20261215133000;  // the build number of kvl and the test launcher

class SelfUpdateEndToEnd : public testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(site());
    // A game release beside it, so the game half of each check succeeds.
    auto game = fixtures::make_game_archive(dir / "game");
    fs::copy_file(game.path, site() / ("ZizarovoDevi-Game-1.zip"));
    test::write_file(site() / "macos-arm64.json",
                     release::canonical(fixtures::sign_game(signer, game, 1)));
  }
  fs::path site() const { return dir / "site"; }
  fs::path root() const {
    return platform::DataFolder::in_config_folder(config, dir / "config").value().launcher();
  }
  fs::path record() const { return dir / "started"; }

  test::PublishedLauncher offer(std::uint64_t build, const std::string& executable) {
    fs::path work = dir / ("work-" + std::to_string(build));
    auto published = test::publish_launcher(
        signer, test::make_launcher_bundle(work / "tree", executable), build, work / "out");
    fs::copy_file(published.package, site() / published.package.filename(),
                  fs::copy_options::overwrite_existing);
    test::write_file(site() / "launcher-macos-arm64.json", published.document);
    return published;
  }

  test::Ran kvl(const fs::path& program, bool manual = false) {
    std::vector<std::string> argv{program.string(),  "--data", (dir / "config").string(), "--base",
                                  server.base(),     "--ca",   server.ca_file().string(), "--key",
                                  signer.key_text(), "sync"};
    if (manual) argv.push_back("--manual");
    return test::run(argv);
  }

  test::TempDir dir;
  test::Signer signer;
  release::Key key = signer.key();
  Config config = test::launcher_config(kShipped);
  test::FaultServer server{dir / "site"};
};

TEST_F(SelfUpdateEndToEnd, KvlStagesTheNewerBuildStartsItAndExitsZero) {
  auto offered =
      offer(kShipped + 1, test::launcher_script(kShipped + 1, signer.key_text(), record()));
  auto ran = kvl(fixtures::built("tools/kvl"));
  EXPECT_EQ(ran.status, 0) << ran.err;
  json status = json::parse(ran.out);
  EXPECT_EQ(status["launcher"], "") << "a run that replaced the launcher reports nothing";
  EXPECT_TRUE(status["installed"].is_null());
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), offered.document);
  EXPECT_NE(test::wait_for_record(record()), "");
  EXPECT_NE(ran.err.find("\"launcher\""), std::string::npos) << "progress of phase launcher";

  // The new build never confirmed: the next automatic check refuses it, a manual one retries.
  fs::remove(record());
  ran = kvl(fixtures::built("tools/kvl"));
  EXPECT_EQ(ran.status, 0);
  EXPECT_NE(ran.out.find("Launcher update failed. Check for updates to retry."), std::string::npos)
      << ran.out;
  EXPECT_FALSE(fs::exists(record()));
  ran = kvl(fixtures::built("tools/kvl"), /*manual=*/true);
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(test::wait_for_record(record()), "");
}

// kvl is a launcher of the shipped build number; a copy of it with the markers appended
// (an ELF file ignores what follows it) is a pending build that really runs.
TEST_F(SelfUpdateEndToEnd, ThePendingBuildConfirmsItselfAtItsFirstCheck) {
  std::string program = test::read_file(fixtures::built("tools/kvl"));
  program += "\nLauncher " + std::to_string(kShipped) + "\n" + signer.key_text() + "\n";
  auto pending = offer(kShipped, program);
  fs::path folder = launcher::Updater::make(config, root(), key).folder(pending.manifest);
  test::install_build(pending, folder);
  test::write_file(root() / kPendingReceipt, pending.document);

  auto ran = kvl(folder / kExecutable);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(json::parse(ran.out)["error"].is_null()) << ran.out;
  EXPECT_EQ(json::parse(ran.out)["launcherUpdated"], true) << "the first check tells of it";
  EXPECT_EQ(test::read_file(root() / kCurrentReceipt), pending.document);
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
  ran = kvl(folder / kExecutable);
  EXPECT_EQ(json::parse(ran.out)["launcherUpdated"], false) << "only the first check tells";
}

// Before any window exists: no display is needed to hand over.
class WindowLauncherRedirect : public SelfUpdateEndToEnd {
 public:
  fs::path test_release() const { return fixtures::built("test-release"); }
  test::Ran start_launcher() {
    return test::run({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                      "XDG_CONFIG_HOME=" + (dir / "config").string(),
                      fixtures::built("src/entry/kv-test-launcher").string()});
  }
  fs::path install_current(std::uint64_t build) {
    std::string key_text = test::read_file(test_release() / "key.txt");
    auto published = test::publish_launcher(
        test_release() / "secret.key",
        test::make_launcher_bundle(dir / "tree", test::launcher_script(build, key_text, record())),
        build, dir / "out");
    auto test_key = release::load_release_key(key_text);
    fs::path folder = launcher::Updater::make(config, root(), *test_key).folder(published.manifest);
    test::install_build(published, folder);
    test::write_file(root() / kCurrentReceipt, published.document);
    return folder;
  }
};

TEST_F(WindowLauncherRedirect, HandsOverToTheNewerCurrentBuildAndExitsZero) {
  fs::path folder = install_current(kShipped + 1);
  auto ran = start_launcher();
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(test::wait_for_record(record()),
            (folder / launcher::kBundle / "Contents" / "MacOS").string() + " 0\n");
}

TEST_F(WindowLauncherRedirect, ADamagedNewerBuildLeavesThisLauncherToStartItself) {
  fs::path folder = install_current(kShipped + 1);
  test::write_file(folder / launcher::kBundle / "Contents" / "added", "x");
  auto ran = start_launcher();
  // It goes on to open its own window, which fails here for want of a display.
  EXPECT_NE(ran.err.find("Could not start Kestrine Vell Launcher"), std::string::npos) << ran.err;
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
}  // namespace kv
