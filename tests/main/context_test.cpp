#include "main/context.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/messages.hpp"
#include "install/records.hpp"
#include "main/fixture.hpp"
#include "release/canonical.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

class Context : public test::CommandFixture {};

TEST_F(Context, DefaultsToTheGameFolderInTheDataFolderWithoutCreatingIt) {
  auto context = LauncherContext::open(config, app);
  ASSERT_TRUE(context) << context.error().describe();
  EXPECT_EQ(context->install.root, app.data() / "Kestrine Vell");
  EXPECT_EQ(context->settings, app.data() / "folder.json");
  EXPECT_FALSE(fs::exists(context->install.root));
  EXPECT_TRUE(fs::is_regular_file(app.data() / "lock"));
}

TEST_F(Context, ReadsTheStoredGameFolder) {
  test::write_file(app.data() / "folder.json", "\"/games/Kestrine Vell\"\n");
  auto context = LauncherContext::open(config, app);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->install.root, "/games/Kestrine Vell");
}

TEST_F(Context, RefusesARelativeStoredFolder) {
  test::write_file(app.data() / "folder.json", "\"games/here\"");
  auto context = LauncherContext::open(config, app);
  ASSERT_FALSE(context);
  EXPECT_EQ(Notice::from(context.error()), Notice(msg::invalid_installation_path));
}

TEST_F(Context, NeedsAUsableReleaseKey) {
  config.release_key = "";
  auto context = LauncherContext::open(config, app);
  ASSERT_FALSE(context);
  EXPECT_EQ(Notice::from(context.error()), Notice(msg::missing_release_key));
  EXPECT_FALSE(fs::exists(app.data()));
}

TEST_F(Context, TheLockAdmitsOneContextAtATimeAcrossProcesses) {
  {
    auto first = LauncherContext::open(config, app);
    ASSERT_TRUE(first);
    auto second = LauncherContext::open(config, app);
    ASSERT_FALSE(second);
    EXPECT_EQ(Notice::from(second.error()), Notice(msg::launcher_busy));
    EXPECT_NE(second.error().code(), 0);  // the system error stays beneath the notice

    pid_t child = ::fork();
    if (child == 0) ::_exit(LauncherContext::open(config, app) ? 0 : 7);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 7);
  }
  EXPECT_TRUE(LauncherContext::open(config, app)) << "dropping the context releases the lock";
  EXPECT_TRUE(fs::exists(app.data() / "lock"));
}

// A killed record write leaves a temporary of atomic_write beside "folder.json"; the
// next context sweeps those, and only those: other names, folders and links stay.
TEST_F(Context, SweepsRecordTemporariesOfTheDataFolder) {
  fs::create_directories(app.data() / ".tmpFolder");
  test::write_file(app.data() / ".tmpa1B2c3", "\"/games/half");
  test::write_file(app.data() / ".tmpa1B2c", "not a drawn name");
  test::write_file(app.data() / "keep.txt", "player's");
  fs::create_symlink(app.data() / "keep.txt", app.data() / ".tmpLinked");
  ASSERT_TRUE(LauncherContext::open(config, app));
  EXPECT_FALSE(fs::exists(app.data() / ".tmpa1B2c3"));
  EXPECT_TRUE(fs::exists(app.data() / ".tmpa1B2c"));
  EXPECT_TRUE(fs::is_directory(app.data() / ".tmpFolder"));
  EXPECT_TRUE(fs::is_symlink(app.data() / ".tmpLinked"));
  EXPECT_TRUE(fs::exists(app.data() / "keep.txt"));
}

// Whatever the command, what killed commands of ours left in the game folder goes
// before its work: staging folders, marked builds, record temporaries and a build no
// record names. The current build, the build a waiting download is to become, and
// whatever does not prove to be ours stay.
TEST_F(Context, SweepsOurLeftoversOfTheGameFolderOnly) {
  const fs::path root = app.data() / "Kestrine Vell";
  auto signed_build = [&](std::uint64_t version) {
    auto manifest = signer.sign(
        test::Signer::release_of("archive " + std::to_string(version), version, 1 << 20));
    fs::path build = root / install::build_folder_name(manifest.release);
    fs::create_directories(build / "game");
    test::write_file(build / "release.json", release::canonical(manifest));
    return std::pair(manifest, build);
  };
  auto [current, current_build] = signed_build(2);
  test::write_file(root / "current.json", release::canonical(current));
  auto [orphan, orphan_build] = signed_build(1);
  auto [waiting, waiting_build] = signed_build(3);
  test::write_file(root / "download.partial", "part of build 3");
  test::write_file(root / "download.json", release::canonical(waiting));
  const std::vector<fs::path> ours{orphan_build, root / "kv-stage-Ab12Cd",
                                   root / "kv-retired-Xy34Zw", root / ".tmpQr56St"};
  fs::create_directories(root / "kv-stage-Ab12Cd" / "game");
  fs::create_directories(root / "kv-retired-Xy34Zw" / "game");
  test::write_file(root / ".tmpQr56St", "half a record");
  const std::vector<fs::path> theirs{current_build,
                                     waiting_build,
                                     root / "download.partial",
                                     root / "download.json",
                                     root / "build-4-0000000000000000",  // proves nothing
                                     root / "kv-stage-mine",
                                     root / "notes.txt"};
  fs::create_directories(root / "build-4-0000000000000000");
  fs::create_directories(root / "kv-stage-mine");
  test::write_file(root / "notes.txt", "the player's");

  ASSERT_TRUE(LauncherContext::open(config, app));
  for (const auto& path : ours) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : theirs) EXPECT_TRUE(fs::exists(path)) << path;
}

// A link planted at "lock" fails the command and creates nothing: neither a missing
// target nor (through a link to one) an existing file is touched.
TEST_F(Context, TheLockIsNeverOpenedThroughALink) {
  fs::create_directories(app.data());
  test::write_file(dir / "existing", "keep");
  for (const fs::path& target : {dir / "planted", dir / "existing"}) {
    fs::remove(app.data() / "lock");
    fs::create_symlink(target, app.data() / "lock");
    auto context = LauncherContext::open(config, app);
    ASSERT_FALSE(context);
    EXPECT_EQ(context.error().code(), ELOOP);
    EXPECT_NE(Notice::from(context.error()).en.find("lock is a symbolic link"), std::string::npos)
        << Notice::from(context.error()).en;
  }
  EXPECT_FALSE(fs::exists(dir / "planted"));
  EXPECT_EQ(test::read_file(dir / "existing"), "keep");
  fs::remove(app.data() / "lock");
  EXPECT_TRUE(LauncherContext::open(config, app)) << "a plain lock file is created again";
}

struct SettingCase {
  std::string bytes;
  std::optional<std::string> folder;  // nullopt: refused
  friend void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.bytes; }
};

class FolderSetting : public testing::TestWithParam<SettingCase> {};

TEST_P(FolderSetting, IsOneJsonStringOfAnAbsolutePath) {
  auto folder = parse_folder_setting(GetParam().bytes);
  if (GetParam().folder) {
    ASSERT_TRUE(folder) << folder.error().describe();
    EXPECT_EQ(folder->string(), *GetParam().folder);
  } else {
    ASSERT_FALSE(folder);
    // Told in the player's two languages, whatever rule the setting broke.
    EXPECT_EQ(Notice::from(folder.error()), Notice(msg::invalid_installation_path))
        << folder.error().describe();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderSetting,
    testing::Values(SettingCase{"\"/a/b\"", "/a/b"}, SettingCase{" \t\r\n\"/a/b\"\n", "/a/b"},
                    SettingCase{"\"/caf\\u00e9/\\\"q\\\"\"", "/caf\xc3\xa9/\"q\""},
                    SettingCase{"\"/a\"x", std::nullopt},
                    SettingCase{"\"/a\" \"/b\"", std::nullopt},
                    SettingCase{"[\"/a\"]", std::nullopt}, SettingCase{"", std::nullopt},
                    SettingCase{"\"games/here\"", std::nullopt}, SettingCase{"\"\"", std::nullopt},
                    SettingCase{"\"/a\\u0000b\"", std::nullopt},
                    SettingCase{std::string("\"/a\"\0", 5), std::nullopt},
                    SettingCase{"\xEF\xBB\xBF\"/a/b\"", std::nullopt},
                    SettingCase{" \xEF\xBB\xBF\"/a/b\"", std::nullopt}));

TEST(FolderSettingBytes, RoundTripsAndRefusesInvalidUtf8) {
  auto bytes = folder_setting_bytes("/home/игрок/Kestrine Vell");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*parse_folder_setting(*bytes), "/home/игрок/Kestrine Vell");
  auto broken = folder_setting_bytes("/home/\xff/Kestrine Vell");
  ASSERT_FALSE(broken);
  EXPECT_EQ(Notice::from(broken.error()), Notice(msg::invalid_installation_path));
  EXPECT_NE(broken.error().describe().find("path contains invalid UTF-8 characters"),
            std::string::npos)
      << broken.error().describe();
  EXPECT_EQ(display_path("/home/\xff/x"), "/home/\xEF\xBF\xBD/x");
}

}  // namespace
}  // namespace kv
