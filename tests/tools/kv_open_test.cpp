// kv-open, the Linux stand-in for `open -n -W`, playing a fixture game.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "fixtures/bundles.hpp"
#include "fixtures/game_release.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

// Plays shell scripts packed as game bundles through kv-open and checks how it starts them, waits
// for them and reports their end. Short runs go through a blocking call, while tests that must act
// during a run fork kv-open and poll its process id. Script and test talk through files in a
// temporary folder: the script records its arguments or its starts there, and a quit file tells a
// lingering script to stop. A test therefore has to see the start recorded before it kills or
// opens anything else.
platform::ExitStatus open_bundle(std::vector<std::string> args) {
  auto status = platform::run(
      {.program = fixtures::built("tools/kv-open").string(), .args = std::move(args)});
  EXPECT_TRUE(status) << status.error().describe();
  // If kv-open could not be run at all, the failure is already recorded and the caller gets code
  // -1, which matches none of the expected endings.
  return status.value_or(platform::ExitStatus{.code = -1});
}

TEST(KvOpen, RunsTheBundleExecutableWithTheArgumentsAfterArgs) {
  // The executable's name holds a space and is not the default one, so it has to be read from the
  // property list, in either format, and kept whole.
  for (auto format : {fixtures::PlistFormat::xml, fixtures::PlistFormat::binary}) {
    test::TempDir dir;
    auto bundle =
        fixtures::make_bundle(dir.path(), {.executable = "Game Binary",
                                           .format = format,
                                           .script = fixtures::recording_script(dir / "args", 0)});
    auto status =
        open_bundle({"-n", "-W", bundle.string(), "--args", "-game", "two words", "-NoSplash"});
    EXPECT_TRUE(status.success()) << status.describe();
    // The script writes one argument per line, so "two words" on a single line shows that it was
    // not split.
    EXPECT_EQ(test::read_file(dir / "args"), "-game\ntwo words\n-NoSplash\n");
  }
}

// Comparing the described status tells a real signal from an exit code: after SIGKILL kv-open must
// itself die of signal 9, not exit with 137.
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
  // In turn: the options are missing, a game argument comes without --args, and the bundle does
  // not exist.
  EXPECT_EQ(open_bundle({bundle.string()}).describe(), "exit status: 1");
  EXPECT_EQ(open_bundle({"-n", "-W", bundle.string(), "-game"}).describe(), "exit status: 1");
  EXPECT_EQ(open_bundle({"-n", "-W", (dir / "absent.app").string(), "--args"}).describe(),
            "exit status: 1");
  // Replaces the mode with 0600, which leaves the executable in place but not runnable.
  fs::permissions(bundle / "Contents" / "MacOS" / "KestrineVell",
                  fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(open_bundle({"-n", "-W", bundle.string(), "--args"}).describe(), "exit status: 1");
}

// A game that counts its starts and runs until told to quit.
std::string lingering_script(const fs::path& dir) {
  // Appends with >>, so the number of lines equals the number of starts. Exit code 3 lets a test
  // tell the game's own end from a plain success.
  return "#!/bin/sh\necho started >> '" + (dir / "starts").string() + "'\nwhile [ ! -e '" +
         (dir / "quit").string() + "' ]; do sleep 0.05; done\nexit 3\n";
}

// Returns at once with the child's process id, which the caller collects through ended_within. If
// execl comes back it has failed, and _exit ends the child with 127 without running the test
// program's exit handlers.
pid_t start_open(const fs::path& bundle) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::string program = fixtures::built("tools/kv-open").string();
    ::execl(program.c_str(), program.c_str(), "-n", "-W", bundle.c_str(), "--args", nullptr);
    ::_exit(127);
  }
  return pid;
}

// The status of `pid` once it ended, or nothing while it still runs after `patience`.
std::optional<int> ended_within(pid_t pid, std::chrono::milliseconds patience) {
  auto deadline = std::chrono::steady_clock::now() + patience;
  int status = 0;
  // With WNOHANG, waitpid gives 0 while the child runs. Once the child has ended, the same call
  // collects it, so a process id can give its status only once.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

// Waits up to 1000 times 20 ms, about 20 seconds. The ASSERT leaves only this helper, so the
// calling test goes on after a failure.
void wait_for_file(const fs::path& path) {
  for (int i = 0; i < 1000 && !fs::exists(path); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(path)) << path;
}

// As open does for a running application: a second kv-open starts no second copy but
// waits for the running one, also when the kv-open that started it was killed (as a
// killed launcher's next Play finds it).
TEST(KvOpen, WaitsForTheRunningCopyInsteadOfStartingASecond) {
  for (bool kill_first : {false, true}) {
    SCOPED_TRACE(kill_first ? "first kv-open killed" : "first kv-open waiting");
    test::TempDir dir;
    auto bundle = fixtures::make_bundle(dir / "game", {.script = lingering_script(dir.path())});
    pid_t first = start_open(bundle);
    // Without this wait the kill could land before the game runs, or the second open could find no
    // running copy.
    wait_for_file(dir / "starts");
    if (kill_first) {
      ::kill(first, SIGKILL);
      ASSERT_TRUE(ended_within(first, std::chrono::seconds(10)));
    }
    pid_t second = start_open(bundle);
    EXPECT_FALSE(ended_within(second, std::chrono::milliseconds(700))) << "it waits";
    EXPECT_EQ(test::read_file(dir / "starts"), "started\n") << "no second copy";

    test::write_file(dir / "quit", "");
    auto status = ended_within(second, std::chrono::seconds(20));
    ASSERT_TRUE(status);
    // The second kv-open only waited, so it ends with 0 and not with the game's 3.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    // A killed first was already collected above and cannot be waited for again.
    if (!kill_first) {
      auto first_status = ended_within(first, std::chrono::seconds(20));
      ASSERT_TRUE(first_status);
      EXPECT_EQ(WEXITSTATUS(*first_status), 3) << "the first reports the game's own end";
    }
    EXPECT_EQ(test::read_file(dir / "starts"), "started\n");
    // Once it has quit, the next open starts it again.
    fs::remove(dir / "quit");
    // The quit file has to be gone by now, or the new copy would leave its loop at once.
    pid_t third = start_open(bundle);
    // The starts file already exists, so the loop waits for its second line rather than for the
    // file.
    for (int i = 0; i < 1000 && test::read_file(dir / "starts") != "started\nstarted\n"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(test::read_file(dir / "starts"), "started\nstarted\n");
    test::write_file(dir / "quit", "");
    auto third_status = ended_within(third, std::chrono::seconds(20));
    ASSERT_TRUE(third_status);
    // This kv-open started the copy itself, so it passes on the game's 3.
    EXPECT_EQ(WEXITSTATUS(*third_status), 3);
  }
}

}  // namespace
}  // namespace kv
