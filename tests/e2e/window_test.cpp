// The real launcher window end to end: kv-test-launcher on a private Xvfb display,
// with its configuration folder in a temporary home, against the fault server on the
// test port with the build's test certificates. The test reads the page the way a
// player does (OCR of screenshots), clicks Install where the button is drawn, watches
// the progress bar move during a slowed download, and checks what reached the disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "fixtures/archives.hpp"
#include "fixtures/bundles.hpp"
#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "release/manifest.hpp"
#include "servers/fault_server.hpp"
#include "support/close_window.hpp"
#include "support/environment.hpp"
#include "support/run.hpp"
#include "support/screen_reading.hpp"
#include "support/temp_dir.hpp"
#include "support/x_session.hpp"

namespace kv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kVersion = 4817;
constexpr std::uint64_t kBlock = 512 * 1024;
constexpr const char* kArchive = "ZizarovoDevi-Game-4817.zip";

// The share of a screen strip drawn in the page's accent colour: the progress bar's fill.
double accent_share(const std::string& display, int x, int y, int width, int height,
                    const fs::path& folder) {
  const auto shot = folder / "strip.png";  // cut by import itself: fast enough to sample often
  output_of("DISPLAY=" + display + " import -window root -crop " + std::to_string(width) + "x" +
            std::to_string(height) + "+" + std::to_string(x) + "+" + std::to_string(y) + " " +
            shell_quote(shot));
  auto share = output_of("convert " + shell_quote(shot) +
                         " -fuzz 12% -fill white -opaque '#ffb13e' -fill black +opaque white"
                         " -colorspace gray -format '%[fx:mean]' info:");
  return share.empty() ? -1 : std::stod(share);
}

// A game whose bulk is incompressible, so the archive is big enough to watch arrive.
struct Release {
  fs::path site;
  std::uint64_t size = 0;
  std::string archive;                // its bytes
  std::vector<std::uint64_t> blocks;  // the start of each block, and the archive's end
};

// Which blocks of `game` `partial` holds in their places, by index. Expects each of the
// others to hold nothing (zeros: never written): no block half written, none wrong.
std::vector<bool> held_blocks(const Release& game, const std::string& partial) {
  std::vector<bool> held;
  for (std::size_t i = 0; i + 1 < game.blocks.size(); ++i) {
    const std::uint64_t start = game.blocks[i], size = game.blocks[i + 1] - start;
    const std::string_view in_file =
        start < partial.size() ? std::string_view(partial).substr(start, size) : "";
    held.push_back(in_file == std::string_view(game.archive).substr(start, size));
    EXPECT_TRUE(held.back() || std::ranges::all_of(in_file, [](char c) { return c == 0; }))
        << "block " << i << " at " << start << " is half written or wrong";
  }
  return held;
}

Release publish_game(const fs::path& work) {
  const fs::path tree = work / "tree";
  fixtures::make_bundle(tree);
  std::mt19937_64 random(kVersion);
  std::string filler(6'000'000, '\0');
  for (auto& byte : filler) byte = static_cast<char>(random());
  write_file(tree / "Kestrine Vell.app" / "Contents" / "Resources" / "filler.bin", filler);
  const fs::path zipped = work / "game.zip";
  const auto unpacked = fixtures::zip_folder(tree, zipped, fixtures::Tool::info_zip);

  auto secret = publish::SecretKey::read(build_dir() / "test-release" / "secret.key");
  EXPECT_TRUE(secret) << secret.error().message();
  const std::string bytes = read_file(zipped);
  auto release = publish::describe_bytes(bytes, {.platform = "macos-arm64",
                                                 .version = kVersion,
                                                 .unpacked = unpacked,
                                                 .block_size = kBlock,
                                                 .name = kArchive});
  auto document = publish::sign_checked(release, *secret);
  EXPECT_TRUE(document) << document.error().message();

  Release out{work / "site", bytes.size(), bytes, {0}};
  for (const auto& chunk : release.chunks) out.blocks.push_back(out.blocks.back() + chunk.size);
  write_file(out.site / kArchive, bytes);
  write_file(out.site / "macos-arm64.json", release::canonical(*document));
  return out;
}

class LauncherWindow : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(display_.name().empty()) << "Xvfb did not start"; }

  std::map<std::string, std::string> environment() const {
    return {{"DISPLAY", display_.name()},
            {"WAYLAND_DISPLAY", ""},
            {"HOME", home().string()},
            {"XDG_CONFIG_HOME", (home() / "config").string()},
            {"XDG_DATA_HOME", (home() / "data").string()},
            {"XDG_CACHE_HOME", (home() / "cache").string()},
            {"XDG_RUNTIME_DIR", ""},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
            {"GSETTINGS_BACKEND", "memory"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"NO_AT_BRIDGE", "1"},
            {"LSAN_OPTIONS", test::leak_suppressions(KV_LEAK_SUPPRESSIONS)}};
  }
  fs::path home() const { return dir_ / "home"; }
  fs::path game_folder() const {
    return home() / "config" / "vezu.vivozarizuvi.ririravo" / "alpha" / "Kestrine Vell";
  }

  // Reads the window until `ready` holds for what it shows; the last reading either way.
  template <class Ready>
  Reading read_until(const Geometry& where, Ready&& ready, std::chrono::milliseconds limit) {
    Reading reading;
    eventually(
        [&] {
          reading = read_window(display_.name(), where, dir_.path());
          return ready(reading);
        },
        limit);
    return reading;
  }

  XDisplay display_;
  TempDir dir_;
};

TEST_F(LauncherWindow, InstallsTheOfferedBuildFromThePageWithMovingProgress) {
  const Release game = publish_game(dir_ / "work");
  FaultServer server(game.site, build_dir() / "test-release", KV_TEST_PORT);
  // About 4.6 s for the download: a pause after every 128 KiB.
  server.set_fault(std::string("/") + kArchive, Fault::of(Fault::Kind::slow, 128 * 1024));

  Child launcher({KV_TEST_LAUNCHER}, environment(), dir_ / "launcher.txt");
  ASSERT_TRUE(launcher.started());
  const auto window = visible_window(display_.name(), "^Kestrine Vell Launcher$");
  ASSERT_FALSE(window.empty()) << read_file(dir_ / "launcher.txt");
  const Geometry where = geometry(display_.name(), window);

  // The first check reached the core: the page offers the build with its size.
  const std::string build = std::to_string(kVersion);
  const std::string megabytes = std::to_string((game.size + 999'999) / 1'000'000);
  Reading offer = read_until(
      where,
      [&](const Reading& r) {
        return r.word("INSTALL") && r.text.find(build) != std::string::npos;
      },
      30s);
  ASSERT_TRUE(offer.word("INSTALL")) << offer.text << "\n" << read_file(dir_ / "launcher.txt");
  EXPECT_NE(offer.text.find(build), std::string::npos) << offer.text;
  EXPECT_NE(offer.text.find("Download: " + megabytes + " MB"), std::string::npos) << offer.text;
  EXPECT_FALSE(fs::exists(game_folder() / "current.json"));

  // The bar runs along the top edge of the footer, some 20 pixels above the button
  // (whose label sits 23 pixels below the button's top edge).
  const Word install = *offer.word("INSTALL");
  const int strip_top = install.top - 58, strip_height = 28;
  const double before =
      accent_share(display_.name(), where.x, strip_top, where.width, strip_height, dir_.path());
  output_of("DISPLAY=" + display_.name() + " xdotool mousemove " +
            std::to_string(install.centre_x()) + " " + std::to_string(install.centre_y()) +
            " click 1");

  std::vector<double> shares;
  eventually(
      [&] {
        shares.push_back(accent_share(display_.name(), where.x, strip_top, where.width,
                                      strip_height, dir_.path()));
        return fs::exists(game_folder() / "current.json");
      },
      40s);
  ASSERT_TRUE(fs::exists(game_folder() / "current.json")) << read_file(dir_ / "launcher.txt");

  // The bar showed and grew while the download ran (unpacking starts it again).
  int rises = 0;
  double last = before;
  for (double share : shares) {
    if (share > last) ++rises;
    if (share > before) last = share;
  }
  EXPECT_GE(rises, 3) << testing::PrintToString(shares);

  Reading after = read_until(
      where, [](const Reading& r) { return r.word("PLAY").has_value(); }, 20s);
  EXPECT_TRUE(after.word("PLAY")) << after.text;
  // The page names the build the player now has.
  EXPECT_NE(after.text.find("Build " + build + " installed"), std::string::npos) << after.text;

  // The archive came through range requests of the launcher's own.
  bool ranged = false;
  for (const auto& request : server.requests_for(std::string("/") + kArchive))
    ranged = ranged || request.header("Range").value_or("").starts_with("bytes=0-");
  EXPECT_TRUE(ranged);

  ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
  auto status = launcher.wait(30s);
  ASSERT_TRUE(status) << "still running after the window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir_ / "launcher.txt");
}

// Pause and Resume from the page, in the real window: Pause stops the transfer (one
// range request, every block received whole kept on disk, the lock free while paused);
// Resume fetches exactly the blocks the pause left out.
TEST_F(LauncherWindow, PausesAndResumesAnInstallFromThePage) {
  const Release game = publish_game(dir_ / "work");
  FaultServer server(game.site, build_dir() / "test-release", KV_TEST_PORT);
  const std::string archive = std::string("/") + kArchive;
  server.set_fault(archive, Fault::of(Fault::Kind::slow, 32 * 1024));  // about 20 s in all

  Child launcher({KV_TEST_LAUNCHER}, environment(), dir_ / "launcher.txt");
  ASSERT_TRUE(launcher.started());
  const auto window = visible_window(display_.name(), "^Kestrine Vell Launcher$");
  ASSERT_FALSE(window.empty()) << read_file(dir_ / "launcher.txt");
  const Geometry where = geometry(display_.name(), window);
  auto click = [&](const Word& word) {
    output_of("DISPLAY=" + display_.name() + " xdotool mousemove " +
              std::to_string(word.centre_x()) + " " + std::to_string(word.centre_y()) + " click 1");
  };
  const fs::path partial = game_folder() / "download.partial";
  auto partial_length = [&] {
    std::error_code missing;
    auto size = fs::file_size(partial, missing);
    return missing ? 0 : size;
  };

  Reading offer = read_until(
      where, [](const Reading& r) { return r.word("INSTALL").has_value(); }, 30s);
  ASSERT_TRUE(offer.word("INSTALL")) << offer.text;
  click(*offer.word("INSTALL"));

  ASSERT_TRUE(eventually([&] { return partial_length() >= 2 * kBlock; }, 40s))
      << read_file(dir_ / "launcher.txt");
  // The speed shows once the core has measured a couple of seconds.
  Reading running = read_until(
      where,
      [](const Reading& r) { return r.word("Pause") && r.text.find("/s") != std::string::npos; },
      20s);
  ASSERT_TRUE(running.word("Pause")) << running.text << "\n" << read_file(dir_ / "launcher.txt");
  EXPECT_NE(running.text.find("/s"), std::string::npos) << "no speed shown: " << running.text;
  click(*running.word("Pause"));

  Reading paused = read_until(
      where,
      [](const Reading& r) {
        return r.word("RESUME") && r.text.find("paused") != std::string::npos;
      },
      30s);
  ASSERT_TRUE(paused.word("RESUME")) << paused.text;
  EXPECT_NE(paused.text.find("Download paused"), std::string::npos) << paused.text;
  EXPECT_TRUE(paused.word("Cancel")) << paused.text;
  // The lock is free while paused: another launcher process could take it.
  {
    const fs::path lock = game_folder().parent_path() / "lock";
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the lock is still held";
    ::close(fd);
  }
  // Every block received whole by the pause is kept, wherever it lies.
  const std::uint64_t kept = partial_length();
  const std::vector<bool> held = held_blocks(game, read_file(partial));
  EXPECT_GE(std::ranges::count(held, true), 1);
  EXPECT_GE(std::ranges::count(held, false), 1);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(partial_length(), kept) << "the download went on after the pause";
  EXPECT_FALSE(fs::exists(game_folder() / "current.json"));
  std::size_t ranges = 0;
  for (const auto& request : server.requests()) ranges += request.path == archive;
  EXPECT_GE(ranges, 1u);

  // The paused download may have sent a request the server reads only now; its
  // connection is closed, and the launcher's idle ones close at the keep-alive timeout.
  ASSERT_TRUE(server.wait_until_idle());
  server.clear_faults();
  server.clear_requests();
  click(*paused.word("RESUME"));
  ASSERT_TRUE(eventually([&] { return fs::exists(game_folder() / "current.json"); }, 40s))
      << read_file(dir_ / "launcher.txt");
  Reading after = read_until(
      where, [](const Reading& r) { return r.word("PLAY").has_value(); }, 20s);
  EXPECT_TRUE(after.word("PLAY")) << after.text;
  // The resume asks for exactly the blocks not held, each once: in one range a stretch
  // of them, or in pieces side by side.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;
  for (const auto& request : server.requests()) {
    if (request.path != archive) continue;
    std::uint64_t first = 0, last = 0;
    ASSERT_EQ(
        std::sscanf(request.header("Range").value_or("").c_str(), "bytes=%lu-%lu", &first, &last),
        2);
    asked.emplace_back(first, last);
  }
  std::ranges::sort(asked);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> joined, missing;
  for (const auto& range : asked) {
    if (!joined.empty()) {
      EXPECT_GT(range.first, joined.back().second) << "asked twice";
    }
    if (!joined.empty() && range.first == joined.back().second + 1) {
      joined.back().second = range.second;
    } else {
      joined.push_back(range);
    }
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i]) continue;
    if (!missing.empty() && missing.back().second + 1 == game.blocks[i]) {
      missing.back().second = game.blocks[i + 1] - 1;
    } else {
      missing.emplace_back(game.blocks[i], game.blocks[i + 1] - 1);
    }
  }
  EXPECT_EQ(joined, missing) << "the ranges asked are not the blocks the pause left out";

  ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
  auto status = launcher.wait(30s);
  ASSERT_TRUE(status) << "still running after the window was closed";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

// A game an earlier launcher started runs on after that launcher has quit; the next
// launcher shows it running, and learns by itself when it quits: Play opens again
// without the player asking for a check.
TEST_F(LauncherWindow, SeesTheGameOfAnEarlierLauncherQuit) {
  const Release game = publish_game(dir_ / "work");
  FaultServer server(game.site, build_dir() / "test-release", KV_TEST_PORT);
  auto open_window = [&](Child& launcher) {
    EXPECT_TRUE(launcher.started());
    const auto window = visible_window(display_.name(), "^Kestrine Vell Launcher$");
    EXPECT_FALSE(window.empty()) << read_file(dir_ / "launcher.txt");
    return window;
  };
  auto close = [&](Child& launcher, const std::string& window) {
    ASSERT_TRUE(close_window(display_.name(), std::stoul(window)));
    auto status = launcher.wait(30s);
    ASSERT_TRUE(status) << "still running after the window was closed";
  };

  // The first launcher installs the game.
  {
    Child launcher({KV_TEST_LAUNCHER}, environment(), dir_ / "launcher.txt");
    const auto window = open_window(launcher);
    ASSERT_FALSE(window.empty());
    const Geometry where = geometry(display_.name(), window);
    Reading offer = read_until(
        where, [](const Reading& r) { return r.word("INSTALL").has_value(); }, 30s);
    ASSERT_TRUE(offer.word("INSTALL")) << offer.text;
    const Word install = *offer.word("INSTALL");
    output_of("DISPLAY=" + display_.name() + " xdotool mousemove " +
              std::to_string(install.centre_x()) + " " + std::to_string(install.centre_y()) +
              " click 1");
    Reading installed = read_until(
        where, [](const Reading& r) { return r.word("PLAY").has_value(); }, 40s);
    ASSERT_TRUE(installed.word("PLAY")) << installed.text << "\n"
                                        << read_file(dir_ / "launcher.txt");
    close(launcher, window);
  }

  // The game it started holds the playing lock, as the game's process inherits it.
  const fs::path lock = game_folder() / "playing.lock";
  int playing = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(playing, 0);
  ASSERT_EQ(::flock(playing, LOCK_EX | LOCK_NB), 0);

  Child launcher({KV_TEST_LAUNCHER}, environment(), dir_ / "launcher.txt");
  const auto window = open_window(launcher);
  ASSERT_FALSE(window.empty());
  const Geometry where = geometry(display_.name(), window);
  Reading running = read_until(
      where, [](const Reading& r) { return r.text.find("Quit it first") != std::string::npos; },
      30s);
  ASSERT_NE(running.text.find("Quit it first"), std::string::npos) << running.text;

  ::close(playing);  // the game quits
  Reading after = read_until(
      where, [](const Reading& r) { return r.text.find("Ready to play") != std::string::npos; },
      30s);
  EXPECT_NE(after.text.find("Ready to play"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("Quit it first"), std::string::npos) << after.text;
  close(launcher, window);
}

}  // namespace
}  // namespace kv::test
