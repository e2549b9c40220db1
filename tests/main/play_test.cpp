#include "main/play.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/messages.hpp"
#include "fixtures/game_folder.hpp"
#include "install/staging.hpp"
#include "support/notices.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::notice_of;

// An installed game whose program is `script`, started through kv-open.
struct InstalledGame : test::GameFolder {
  explicit InstalledGame(const std::string& script) {
    auto manifest = download(3, {.bridge = fixtures::Bridge::beside, .script = script});
    auto installed = install::install_release(install, manifest, std::nullopt, {});
    EXPECT_TRUE(installed) << installed.error().describe();
  }
};

TEST(Play, NotInstalledWithoutARecord) {
  test::GameFolder folder;
  auto played = run_installed_game(folder.install);
  ASSERT_FALSE(played);
  EXPECT_EQ(notice_of(played), Notice(msg::game_not_installed));
}

TEST(Play, AGameThatQuitsNormallySucceeds) {
  InstalledGame game(fixtures::exit_script(0));
  auto played = run_installed_game(game.install);
  EXPECT_TRUE(played) << played.error().describe();
}

TEST(Play, TheGameGetsItsCommandLine) {
  test::TempDir out;
  InstalledGame game(fixtures::recording_script(out / "args"));
  ASSERT_TRUE(run_installed_game(game.install));
  auto record = game.install.current().value().value();
  auto bridge = game.install.build(record) / install::kGameFolder / "uebridge";
  EXPECT_EQ(test::read_file(out / "args"),
            "-RoomBridgePath=" + bridge.string() + "\n-game\n-NoSplash\n");
}

TEST(Play, ExitDescriptionsOfRealChildren) {
  struct Case {
    std::string script;
    std::string status;
  } cases[] = {
      {fixtures::exit_script(3), "exit status: 3"},
      {fixtures::signal_script(SIGKILL), "signal: 9 (SIGKILL)"},
      {fixtures::signal_script(SIGTERM), "signal: 15 (SIGTERM)"},
  };
  for (const auto& c : cases) {
    InstalledGame game(c.script);
    auto played = run_installed_game(game.install);
    ASSERT_FALSE(played) << c.status;
    EXPECT_EQ(Notice::from(played.error()), Notice::format(msg::game_exited_with_error, c.status));
    EXPECT_EQ(played.error().notice()->ru, "Игра завершилась с ошибкой: " + c.status);
  }
}

// kv-open never leaves a core of its own, so the open tool here is the crashing script.
TEST(Play, ACoreDumpIsNamed) {
  test::TempDir cores;
  InstalledGame game(fixtures::exit_script(0));
  auto crasher = game.dir / "crashing-open";
  fixtures::write_script(crasher, "#!/bin/sh\ncd '" + cores.path().string() +
                                      "'\nulimit -c unlimited\nkill -SEGV $$\n");
  game.config.open_tool = crasher.string();
  auto played = run_installed_game(game.install);
  ASSERT_FALSE(played);
  EXPECT_EQ(played.error().notice()->en,
            "The game exited with an error: signal: 11 (SIGSEGV) (core dumped)");
}

TEST(Play, AnOpenToolThatCannotStart) {
  InstalledGame game(fixtures::exit_script(0));
  game.config.open_tool = (game.dir / "no-such-open").string();
  auto played = run_installed_game(game.install);
  ASSERT_FALSE(played);
  EXPECT_EQ(notice_of(played), Notice(msg::cannot_start_game));
  EXPECT_EQ(played.error().code(), ENOENT);
}

TEST(Play, ABrokenBuildIsTheGameCommandsNotice) {
  InstalledGame game(fixtures::exit_script(0));
  auto record = game.install.current().value().value();
  fs::remove(game.install.build(record) / install::kGameFolder / "uebridge");
  auto played = run_installed_game(game.install);
  ASSERT_FALSE(played);
  EXPECT_EQ(notice_of(played), Notice(msg::uebridge_not_found));
}

}  // namespace
}  // namespace kv
