// kv-open, the Linux stand-in for `open -n -W`, playing a fixture game.
#include <gtest/gtest.h>
#include <signal.h>

#include "fixtures/bundles.hpp"
#include "fixtures/game_release.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

platform::ExitStatus open_bundle(std::vector<std::string> args) {
  auto status = platform::run(
      {.program = fixtures::built("tools/kv-open").string(), .args = std::move(args)});
  EXPECT_TRUE(status) << status.error().describe();
  return status.value_or(platform::ExitStatus{.code = -1});
}

TEST(KvOpen, RunsTheBundleExecutableWithTheArgumentsAfterArgs) {
  for (auto format : {fixtures::PlistFormat::xml, fixtures::PlistFormat::binary}) {
    test::TempDir dir;
    auto bundle =
        fixtures::make_bundle(dir.path(), {.executable = "Game Binary",
                                           .format = format,
                                           .script = fixtures::recording_script(dir / "args", 0)});
    auto status =
        open_bundle({"-n", "-W", bundle.string(), "--args", "-game", "two words", "-NoSplash"});
    EXPECT_TRUE(status.success()) << status.describe();
    EXPECT_EQ(test::read_file(dir / "args"), "-game\ntwo words\n-NoSplash\n");
  }
}

TEST(KvOpen, EndsTheWayTheGameEnded) {
  struct Case {
    std::string script;
    std::string status;
  } cases[] = {
      {fixtures::exit_script(0), "exit status: 0"},
      {fixtures::exit_script(3), "exit status: 3"},
      {fixtures::signal_script(SIGKILL), "signal: 9 (SIGKILL)"},
      {fixtures::signal_script(SIGTERM), "signal: 15 (SIGTERM)"},
      {fixtures::signal_script(SIGABRT), "signal: 6 (SIGABRT)"},  // no core of kv-open's own
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto bundle = fixtures::make_bundle(dir.path(), {.script = c.script});
    EXPECT_EQ(open_bundle({"-n", "-W", bundle.string(), "--args"}).describe(), c.status);
  }
}

TEST(KvOpen, RefusesWhatOpenWouldRefuse) {
  test::TempDir dir;
  auto bundle = fixtures::make_bundle(dir.path());
  EXPECT_EQ(open_bundle({bundle.string()}).describe(), "exit status: 1");
  EXPECT_EQ(open_bundle({"-n", "-W", bundle.string(), "-game"}).describe(), "exit status: 1");
  EXPECT_EQ(open_bundle({"-n", "-W", (dir / "absent.app").string(), "--args"}).describe(),
            "exit status: 1");
  fs::permissions(bundle / "Contents" / "MacOS" / "KestrineVell",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(open_bundle({"-n", "-W", bundle.string(), "--args"}).describe(), "exit status: 1");
}

}  // namespace
}  // namespace kv
