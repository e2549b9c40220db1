// The self-update in the real window under Xvfb: the test launcher (build N) finds
// build N+1 on the local HTTPS server, stages it, starts it and exits; N+1 opens its
// window and confirms itself; later starts of N hand over to it before any window
// exists, unless its folder no longer validates. The launchers are real processes that
// start each other, so they are found through /proc and a marker in their environment.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include "fixtures/game_release.hpp"
#include "launcher/launcher_builds.hpp"
#include "launcher/updater.hpp"
#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "servers/fault_server.hpp"
#include "support/environment.hpp"
#include "support/run.hpp"
#include "support/screen_reading.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using launcher::kCurrentReceipt;
using launcher::kExecutable;
using launcher::kPendingReceipt;

constexpr std::uint64_t kNext = KV_NEXT_BUILD;  // one above the test launcher's own build
constexpr const char* kTitle = "^Kestrine Vell Launcher$";

// Every text in a process's environment, empty when it cannot be read (not ours, or a zombie).
std::string environment_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> found;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc))
      if (pid_t pid = std::atoi(entry->d_name); pid > 0) found.push_back(pid);
    ::closedir(proc);
  }
  return found;
}

std::optional<int> exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

class SelfUpdateWindow : public testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
    fs::create_directories(site());
    offer_game();
  }
  void TearDown() override { end_every_launcher(); }

  fs::path site() const { return dir / "site"; }
  fs::path home() const { return dir / "home"; }
  fs::path test_release() const { return fixtures::built("test-release"); }
  // Where the launchers keep their builds: the per-user configuration folder, the
  // application identifier, "alpha/launcher".
  fs::path root() const {
    return home() / "config" / "vezu.vivozarizuvi.ririravo" / "alpha" / "launcher";
  }
  fs::path next_executable(const test::PublishedLauncher& next) const {
    return updater().folder(next.manifest) / kExecutable;
  }
  std::string key_text() const { return test::read_file(test_release() / "key.txt"); }

  // A game release signed with the test release key, so the game half of every check
  // succeeds and a launcher notice reaches the page.
  void offer_game() {
    auto secret = publish::SecretKey::read(test_release() / "secret.key");
    ASSERT_TRUE(secret) << secret.error().describe();
    auto game = fixtures::make_game_archive(dir / "game");
    auto release = test::Signer::release_of(test::read_file(game.path), 1, 1 << 20, "macos-arm64",
                                            "ZizarovoDevi-Game-1.zip", game.unpacked);
    fs::copy_file(game.path, site() / release.archive);
    test::write_file(site() / "macos-arm64.json",
                     release::canonical({release, secret->sign(release)}));
  }

  // Publishes a launcher bundle as build N+1 into the served folder with the operator's tool.
  test::PublishedLauncher offer_next(const fs::path& bundle) {
    return test::publish_launcher(test_release() / "secret.key", bundle, kNext, site());
  }

  // Starts the launcher of this build on the private display, with private user folders.
  pid_t start_launcher() {
    fs::path log = dir / ("launcher-" + std::to_string(++starts) + ".log");
    pid_t pid = test::start(
        {"env", "-u", "WAYLAND_DISPLAY", "-u", "XDG_RUNTIME_DIR", "DISPLAY=" + display.name(),
         "HOME=" + home().string(), "XDG_CONFIG_HOME=" + (home() / "config").string(),
         "XDG_DATA_HOME=" + (home() / "data").string(),
         "XDG_CACHE_HOME=" + (home() / "cache").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
         "GSETTINGS_BACKEND=memory", "WEBKIT_DISABLE_COMPOSITING_MODE=1", "NO_AT_BRIDGE=1",
         "LSAN_OPTIONS=" + test::leak_suppressions(KV_LEAK_SUPPRESSIONS), marker(),
         fixtures::built("src/entry/kv-test-launcher").string()},
        log, log);
    EXPECT_GT(pid, 0);
    logs.push_back(log);
    return pid;
  }

  // What every launcher started so far printed (the builds they started write there too).
  std::string output() const {
    std::string text;
    for (const auto& log : logs)
      text += "--- " + log.filename().string() + "\n" + test::read_file(log);
    return text;
  }

  // Waits for a launcher started here to end; its wait status.
  std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    test::eventually(
        [&] {
          int raw = 0;
          if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
          return status.has_value();
        },
        limit);
    return status;
  }

  // Like wait_for_exit, and fails if a window of that process shows meanwhile.
  std::optional<int> wait_for_exit_without_window(pid_t pid, std::chrono::milliseconds limit) {
    std::optional<int> status;
    bool window_seen = false;
    test::eventually(
        [&] {
          window_seen = window_seen || !window_of(pid).empty();
          int raw = 0;
          if (::waitpid(pid, &raw, WNOHANG) == pid) status = raw;
          return status.has_value();
        },
        limit);
    EXPECT_FALSE(window_seen) << "process " << pid << " opened a window";
    return status;
  }

  // A process started (directly or not) by this test that runs `program`, or 0.
  pid_t running(const fs::path& program) const {
    std::error_code error;
    fs::path wanted = fs::canonical(program, error);
    for (pid_t pid : ours()) {
      fs::path image = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      if (!error && image == wanted) return pid;
    }
    return 0;
  }
  pid_t wait_for_start(const fs::path& program) {
    pid_t pid = 0;
    test::eventually([&] { return (pid = running(program)) != 0; }, 20s);
    return pid;
  }

  // The visible launcher window that belongs to `pid`, or empty.
  std::string window_of(pid_t pid) const {
    std::istringstream found(test::output_of("DISPLAY=" + display.name() +
                                             " xdotool search --onlyvisible --name '" + kTitle +
                                             "' 2>/dev/null"));
    for (std::string window; std::getline(found, window);) {
      auto owner = test::output_of("DISPLAY=" + display.name() + " xdotool getwindowpid " + window +
                                   " 2>/dev/null");
      if (std::atoi(owner.c_str()) == pid) return window;
    }
    return {};
  }
  std::string wait_for_window(pid_t pid) {
    std::string window;
    test::eventually([&] { return !(window = window_of(pid)).empty(); }, 30s);
    return window;
  }

  // What the window shows now.
  test::Reading read(const std::string& window) const {
    return test::read_window(display.name(), test::geometry(display.name(), window), dir.path());
  }

  // Clicks the word of the page nearest its top edge that reads `text`.
  bool click_topmost(const std::string& window, const std::string& text) {
    std::optional<test::Word> best;
    for (const auto& word : read(window).words)
      if (word.text == text && (!best || word.top < best->top)) best = word;
    if (!best) return false;
    test::output_of("DISPLAY=" + display.name() + " xdotool mousemove " +
                    std::to_string(best->centre_x()) + " " + std::to_string(best->centre_y()) +
                    " click 1");
    return true;
  }

  // Ends every process this test started, and everything they started in turn.
  void end_every_launcher() {
    for (pid_t pid : ours()) ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    EXPECT_TRUE(test::eventually([&] { return ours().empty(); }, 10s));
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  test::TempDir dir;
  // Before the display: a server that cannot take the port ends the test process, and
  // must not leave an X server behind holding the test's output open.
  test::FaultServer server{dir / "site", test_release(), KV_TEST_PORT};
  test::XDisplay display;
  std::vector<fs::path> logs;
  int starts = 0;

 private:
  std::string marker() const { return "KV_UPDATE_WINDOW_RUN=" + dir.path().string(); }
  // Live processes whose environment carries this test's marker.
  std::vector<pid_t> ours() const {
    std::vector<pid_t> found;
    std::string wanted = marker() + '\0';
    for (pid_t pid : all_processes()) {
      std::string environment = '\0' + environment_of(pid);
      if (environment.find('\0' + wanted) != std::string::npos) found.push_back(pid);
    }
    return found;
  }
  launcher::Updater updater() const {
    Config config = test::launcher_config(kNext - 1);  // the running test launcher
    return launcher::Updater::make(config, root(), *release::load_release_key(key_text()));
  }
};

TEST_F(SelfUpdateWindow, HandsOverToTheNewerBuildWhichConfirmsItselfAndTakesEveryLaterStart) {
  auto next = offer_next(KV_NEXT_BUNDLE);
  fs::path next_program = next_executable(next);

  // N opens its window, stages N+1 at its first check, starts it and leaves.
  pid_t first = start_launcher();
  ASSERT_FALSE(wait_for_window(first).empty()) << output();
  auto status = wait_for_exit(first, 60s);
  ASSERT_TRUE(status) << "still running\n" << output();
  EXPECT_EQ(exit_code(*status), 0) << output();

  // N+1 shows its window and confirms itself at its first check.
  pid_t newer = wait_for_start(next_program);
  ASSERT_NE(newer, 0) << output();
  ASSERT_FALSE(wait_for_window(newer).empty()) << output();
  ASSERT_TRUE(test::eventually([&] { return !fs::exists(root() / kPendingReceipt); }, 30s))
      << output();
  EXPECT_EQ(test::read_file(root() / kCurrentReceipt), next.document);
  ::kill(newer, SIGTERM);
  ASSERT_TRUE(test::eventually([&] { return running(next_program) == 0; }, 10s));

  // Started again, N hands over before it has a window.
  pid_t again = start_launcher();
  status = wait_for_exit_without_window(again, 30s);
  ASSERT_TRUE(status) << "still running\n" << output();
  EXPECT_EQ(exit_code(*status), 0) << output();
  newer = wait_for_start(next_program);
  ASSERT_NE(newer, 0) << output();
  EXPECT_FALSE(wait_for_window(newer).empty()) << output();
  ::kill(newer, SIGTERM);
  ASSERT_TRUE(test::eventually([&] { return running(next_program) == 0; }, 10s));

  // A changed file in N+1's bundle fails its seal: N starts with its own window, and
  // its check installs the offered N+1 afresh, which then confirms again.
  fs::path plist = next_program.parent_path().parent_path() / "Info.plist";
  test::write_file(plist, test::read_file(plist) + "\n");
  pid_t own = start_launcher();
  ASSERT_FALSE(wait_for_window(own).empty()) << output();
  status = wait_for_exit(own, 60s);
  ASSERT_TRUE(status) << "still running\n" << output();
  EXPECT_EQ(exit_code(*status), 0) << output();
  newer = wait_for_start(next_program);
  ASSERT_NE(newer, 0) << output();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(root() / kPendingReceipt); }, 30s))
      << output();
  EXPECT_EQ(test::read_file(root() / kCurrentReceipt), next.document);
  EXPECT_EQ(test::read_file(plist), test::read_file(KV_NEXT_BUNDLE "/Contents/Info.plist"))
      << "installed afresh";
}

// N+1 here is a script that records its start and never confirms: the build that failed
// to take over. The page then shows the launcher notice, and only the player's own
// check ("Check for updates") tries it again.
TEST_F(SelfUpdateWindow, AFailedHandOverShowsTheNoticeAndOnlyTheRefreshButtonRetries) {
  fs::path record = dir / "started";
  offer_next(
      test::make_launcher_bundle(dir / "script", test::launcher_script(kNext, key_text(), record)));
  pid_t first = start_launcher();
  auto status = wait_for_exit(first, 60s);
  ASSERT_TRUE(status) << "still running\n" << output();
  EXPECT_EQ(exit_code(*status), 0) << output();
  EXPECT_NE(test::wait_for_record(record), "") << output();

  pid_t again = start_launcher();
  std::string window = wait_for_window(again);
  ASSERT_FALSE(window.empty()) << output();
  std::string text;
  EXPECT_TRUE(test::eventually(
      [&] {
        return (text = read(window).text).find("Launcher update failed.") != std::string::npos;
      },
      30s))
      << text << output();
  EXPECT_EQ(std::ranges::count(test::read_file(record), '\n'), 1)
      << "the automatic check started it again";

  ASSERT_TRUE(click_topmost(window, "Check")) << read(window).text;
  status = wait_for_exit(again, 60s);
  ASSERT_TRUE(status) << "still running\n" << output();
  EXPECT_EQ(exit_code(*status), 0) << output();
  EXPECT_TRUE(test::eventually(
      [&] { return std::ranges::count(test::read_file(record), '\n') == 2; }, 10s));
}

}  // namespace
}  // namespace kv
