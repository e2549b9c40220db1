#include "main/commands.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <new>

#include "base/messages.hpp"
#include "harness/game_site.hpp"
#include "install/removal.hpp"
#include "main/context.hpp"
#include "main/fixture.hpp"
#include "main/game_tools.hpp"
#include "main/pipeline.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class Commands : public test::CommandFixture {
 protected:
  // Runs choose_folder with a dialog that answers `answer`; returns the reply.
  std::optional<Result<void>> choose(std::optional<fs::path> answer,
                                     const std::string& lang = "en") {
    test::FakeDialog dialog(std::move(answer));
    std::optional<Result<void>> reply;
    choose_folder(config, app, dialog, lang, [&](Result<void> r) { reply = std::move(r); });
    requests = dialog.requests;
    return reply;
  }

  std::vector<FolderRequest> requests;
};

TEST_F(Commands, ChooseFolderTextsAreRussianOnlyForExactlyRu) {
  for (auto [lang, russian] : std::vector<std::pair<std::string, bool>>{
           {"ru", true}, {"en", false}, {"RU", false}, {"ru-RU", false}}) {
    choose(std::nullopt, lang);
    ASSERT_EQ(requests.size(), 1u);
    auto text = [russian](Text entry) { return std::string(russian ? entry.ru : entry.en); };
    EXPECT_EQ(requests[0].title, text(msg::folder_dialog_title)) << lang;
    EXPECT_EQ(requests[0].accept, text(msg::folder_dialog_accept)) << lang;
    EXPECT_EQ(requests[0].cancel, text(msg::folder_dialog_cancel)) << lang;
  }
}

// Select alone keeps the game where it is: the dialog opens in the folder that holds it,
// or the nearest one that exists when it was never made.
TEST_F(Commands, ChooseFolderOpensWhereTheGameFolderLies) {
  choose(std::nullopt);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].start, app.data());  // the default game folder is not made yet
  fs::create_directories(dir / "disk");
  for (auto [stored, start] : std::vector<std::pair<fs::path, fs::path>>{
           {dir / "disk" / "Kestrine Vell", dir / "disk"},
           {dir / "disk" / "gone" / "deeper" / "Kestrine Vell", dir / "disk"}}) {
    test::write_file(app.data() / "folder.json", *folder_setting_bytes(stored));
    choose(std::nullopt);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].start, start) << stored;
  }
}

TEST_F(Commands, ChooseFolderStoresTheChosenFolderJoinedWithTheGameName) {
  fs::create_directories(dir / "games" / "Kestrine Vell");  // empty: still fine
  auto reply = choose(dir / "games");
  ASSERT_TRUE(reply && *reply);
  auto stored = parse_folder_setting(test::read_file(app.data() / "folder.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, dir / "games" / "Kestrine Vell");
  EXPECT_EQ(LauncherContext::open(config, app)->install.root, dir / "games" / "Kestrine Vell");
}

TEST_F(Commands, ChooseFolderRefusesAFolderWithAnyEntry) {
  test::write_file(dir / "games" / "Kestrine Vell" / ".hidden", "");
  auto reply = choose(dir / "games");
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(Notice::from(reply->error()), Notice(msg::folder_not_empty));
  EXPECT_FALSE(fs::exists(app.data() / "folder.json"));
}

// A place the game folder cannot be created in is refused at once, not at the next
// download: a file (or a path below one), a folder of a file system that refuses new
// folders (as /proc does even to root), and one nobody may write to (for any user but root).
TEST_F(Commands, ChooseFolderRefusesAPlaceTheGameFolderCannotBeCreatedIn) {
  test::write_file(dir / "a file", "");
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked", fs::perms::owner_read);
  std::vector<fs::path> places{dir / "a file", dir / "a file" / "below", "/proc/self"};
  if (::geteuid() != 0) places.push_back(dir / "locked");
  for (const auto& place : places) {
    auto reply = choose(place);
    ASSERT_TRUE(reply && !*reply) << place;
    EXPECT_EQ(Notice::from(reply->error()), Notice(msg::folder_not_usable)) << place;
    EXPECT_FALSE(fs::exists(app.data() / "folder.json")) << place;
  }
  fs::permissions(dir / "locked", fs::perms::owner_all);
  // A folder still to be made is made by the download, below the nearest that exists.
  for (const auto& place : {dir / "locked", dir / "locked" / "new" / "deeper"}) {
    auto reply = choose(place);
    ASSERT_TRUE(reply && *reply) << place;
  }
  EXPECT_TRUE(fs::is_empty(dir / "locked")) << "the test leaves nothing behind";
}

TEST_F(Commands, ChooseFolderCancelledChangesNothing) {
  auto reply = choose(std::nullopt);
  ASSERT_TRUE(reply && *reply);
  EXPECT_FALSE(fs::exists(app.data() / "folder.json"));
}

TEST_F(Commands, ChooseFolderRefusesWhileAGameIsInstalled) {
  test::write_file(app.data() / "Kestrine Vell" / "current.json", "{}");
  auto reply = choose(dir / "games");
  ASSERT_TRUE(reply && !*reply);
  EXPECT_EQ(Notice::from(reply->error()), Notice(msg::game_already_installed));
  EXPECT_TRUE(requests.empty());
}

// The lock is held while the dialog is open.
TEST_F(Commands, ChooseFolderHoldsTheLockDuringTheDialog) {
  class Probing final : public FolderDialog {
   public:
    Probing(const Config& c, AppHandle& a) : config(c), app(a) {}
    void choose(const FolderRequest&, std::function<void(std::optional<fs::path>)> done) override {
      auto played = play(config, app);
      busy = !played && Notice::from(played.error()) == Notice(msg::launcher_busy);
      done(std::nullopt);
    }
    const Config& config;
    AppHandle& app;
    bool busy = false;
  } probing(config, app);
  choose_folder(config, app, probing, "en", [](Result<void>) {});
  EXPECT_TRUE(probing.busy);
}

TEST_F(Commands, PlayWithoutAnInstallationIsRefused) {
  auto played = play(config, app);
  ASSERT_FALSE(played);
  EXPECT_EQ(Notice::from(played.error()), Notice(msg::game_not_installed));
}

// A launcher killed while staging a package leaves a ".tmp" folder with part of it in
// the launcher folder; the next synchronize sweeps it under the lock, and nothing else.
TEST_F(Commands, SynchronizeSweepsKilledLauncherStagingFolders) {
  auto launcher = app.data() / "launcher";
  fs::create_directories(launcher / ".tmpAb12Cd" / "Kestrine Vell Launcher.app");
  test::write_file(launcher / ".tmpAb12Cd" / "package.zip", "part of a package");
  test::write_file(launcher / ".tmpFile01", "a file, not a staging folder");
  fs::create_directories(launcher / "build-1-0123456789abcdef");
  test::write_file(launcher / "pending.json", "receipt");
  config.download_base = "not a base";  // the run fails after the sweep; that is enough
  (void)synchronize(config, app, SyncFlags{}, [](const Progress&) {});
  EXPECT_FALSE(fs::exists(launcher / ".tmpAb12Cd"));
  EXPECT_TRUE(fs::exists(launcher / ".tmpFile01"));
  EXPECT_TRUE(fs::exists(launcher / "build-1-0123456789abcdef"));
  EXPECT_TRUE(fs::exists(launcher / "pending.json"));
}

// An update replies once the new build is switched in: by then the build it replaced is
// only marked for removal, whole, and its files go on the handle's background thread.
TEST_F(Commands, AnUpdateRepliesBeforeThePreviousBuildsFilesAreRemoved) {
  config.local_release_folder = (dir / "site").string();
  auto synced = [&] {
    auto status = synchronize(config, app, SyncFlags{.requested = true}, [](const Progress&) {});
    EXPECT_TRUE(status) << status.error().describe();
    return status ? status->installed : std::nullopt;
  };
  auto old = harness::publish_game(signer, dir / "work-1", dir / "site", 1, 'a', 3'000'000);
  ASSERT_EQ(synced(), 1u);
  auto next = harness::publish_game(signer, dir / "work-2", dir / "site", 2, 'b', 3'000'000);
  app.hold_background = true;
  ASSERT_EQ(synced(), 2u);

  install::Install install{app.data() / "Kestrine Vell", signer.key(), &config};
  auto retired = [&] {
    std::vector<fs::path> marked;
    for (const auto& entry : fs::directory_iterator(install.root))
      if (entry.path().filename().string().starts_with(install::kRetiredPrefix))
        marked.push_back(entry.path());
    return marked;
  };
  EXPECT_FALSE(fs::exists(install.build(old.manifest)));
  auto marked = retired();
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(test::read_file(marked[0] / install::kCachedArchive), old.archive)
      << "the replaced build is still whole when the update replies";

  app.run_held();
  EXPECT_EQ(retired(), std::vector<fs::path>{});
  EXPECT_EQ(install::complete_install(install), next.manifest);
}

// An application whose folder cannot even be named: every command meets a throw on
// its first step, and each must end with the launcher's error notice, never let the
// throw reach its host (an abort there).
class CrashingApp final : public AppHandle {
 public:
  Result<fs::path> app_config_dir() const override { throw std::bad_alloc(); }
  void request_exit(int) override {}
};

TEST_F(Commands, EveryCommandEndsACrashWithTheLauncherErrorNotice) {
  CrashingApp crashing;
  auto done = [](auto result) -> Result<void> {
    if (!result) return fail(std::move(result).error());
    return {};
  };
  const std::pair<const char*, std::function<Result<void>()>> commands[] = {
      {"choose_folder",
       [&] {
         test::FakeDialog dialog(dir / "chosen");
         Result<void> reply = fail(Error::plain("no reply"));
         choose_folder(config, crashing, dialog, "en", [&](Result<void> r) { reply = r; });
         return reply;
       }},
      {"synchronize", [&] { return done(synchronize(config, crashing, {}, {})); }},
      {"play", [&] { return play(config, crashing); }},
      {"cancel_download", [&] { return cancel_download(config, crashing); }},
      {"set_speed_cap", [&] { return set_speed_cap(config, crashing, 1024); }},
      {"speed_cap", [&] { return done(speed_cap(config, crashing)); }},
      {"verify_files", [&] { return done(verify_files(config, crashing, {})); }},
      {"repair_game", [&] { return repair_game(config, crashing, {}); }},
      {"uninstall_game", [&] { return uninstall_game(config, crashing); }},
      {"move_game", [&] { return move_game(config, crashing, dir / "elsewhere", {}); }},
  };
  for (const auto& [name, run] : commands) {
    auto result = run();
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(Notice::from(result.error()).en, "Launcher error: std::bad_alloc") << name;
  }
}

// A background task (the install report) never holds up the command that started it,
// and the handle waits for it when it ends: a process ending under it would tear down
// libraries (OpenSSL) that the task may still be inside.
TEST(Background, ATaskRunsBesideTheCommandAndEndsBeforeItsHandle) {
  test::TempDir dir;
  std::promise<void> go;
  std::atomic<bool> ended{false};
  {
    test::FakeApp app(dir / "app");
    // Returns while the task waits for `go`, or this test never gets to set it.
    app.run_in_background([waiting = go.get_future().share(), &ended] {
      waiting.wait();
      ended = true;
    });
    go.set_value();
  }
  EXPECT_TRUE(ended);
}

TEST(StatusJson, MembersInOrderWithNulls) {
  Status status{.launcher = "Launcher 20261215133000", .path = "/g"};
  EXPECT_EQ(
      status.json(),
      R"({"launcher":"Launcher 20261215133000","path":"/g","local":false,"installed":null,"available":null,)"
      R"("size":0,"unpacked":0,"error":null,"partial":0,"needed":0,"running":false,"stopped":null,)"
      R"("cap":0,"launcherUpdated":false,"autoUpdate":true})");
  status.installed = 5;
  status.available = 6;
  status.size = 10;
  status.unpacked = 20;
  status.local = true;
  status.error = Notice(msg::wrong_platform);
  status.fresh = true;
  status.partial = 3;
  status.needed = 33'554'459;
  EXPECT_EQ(
      status.json(),
      R"({"launcher":"Launcher 20261215133000","path":"/g","local":true,"installed":5,"available":6,)"
      R"("size":10,"unpacked":20,)"
      R"("error":{"en":"Wrong platform","ru":"Другая платформа","key":"wrong_platform"},)"
      R"("partial":3,"needed":33554459,"running":false,"stopped":null,"cap":0,"launcherUpdated":false,"autoUpdate":true})");
  // The player's stop, by its name.
  status.stopped = StopReason::pause;
  EXPECT_TRUE(status.json().ends_with(
      R"("running":false,"stopped":"pause","cap":0,"launcherUpdated":false,"autoUpdate":true})"));
  status.stopped = StopReason::cancel;
  EXPECT_TRUE(status.json().ends_with(
      R"("running":false,"stopped":"cancel","cap":0,"launcherUpdated":false,"autoUpdate":true})"));
  status.stopped = StopReason::none;
  // The cap in force, in bytes per second.
  status.cap = 2'500'000;
  EXPECT_TRUE(status.json().ends_with(
      R"("stopped":null,"cap":2500000,"launcherUpdated":false,"autoUpdate":true})"));
  status.cap = 0;
  // A launcher build that has just confirmed itself after a self-update.
  status.launcher_updated = true;
  EXPECT_TRUE(status.json().ends_with(R"("cap":0,"launcherUpdated":true,"autoUpdate":true})"));
  status.launcher_updated = false;
  // The player turned automatic updates off.
  status.auto_update = false;
  EXPECT_TRUE(status.json().ends_with(R"("launcherUpdated":false,"autoUpdate":false})"));
  status.auto_update = true;
  // Patch notes of either release bring the member, both sides always named.
  status.available_notes = release::Notes{"Faster \"maps\"\nand more", "Быстрее"};
  EXPECT_TRUE(status.json().ends_with(
      R"("needed":33554459,"running":false,"stopped":null,"cap":0,"launcherUpdated":false,"autoUpdate":true,"notes":{"installed":null,)"
      R"("available":{"en":"Faster \"maps\"\nand more","ru":"Быстрее"}}})"));
}

TEST(ProgressJson, MembersInOrder) {
  Progress progress{"download", 5, 10, 3, 12400000, 4};
  EXPECT_EQ(progress.json(),
            R"({"phase":"download","done":5,"total":10,"downloaded":3,"speed":12400000,)"
            R"("connections":4,"seconds_left":null})");
  progress.seconds_left = 0;
  EXPECT_TRUE(progress.json().ends_with(R"("connections":4,"seconds_left":0})"))
      << "no time left is null, none at all is 0";
}

}  // namespace
}  // namespace kv
