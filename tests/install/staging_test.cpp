#include "install/staging.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>

#include "base/messages.hpp"
#include "fixtures/game_folder.hpp"
#include "fixtures/zip_writer.hpp"
#include "install/file_stamps.hpp"
#include "install/removal.hpp"
#include "release/canonical.hpp"
#include "support/notices.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using test::notice_of;

Result<void> install(test::GameFolder& folder, const release::Signed& manifest,
                     const std::optional<release::Signed>& previous = {}) {
  return install_release(folder.install, manifest, previous, {});
}

TEST(InstallRelease, FirstInstallBecomesTheCurrentBuild) {
  test::GameFolder folder;
  auto manifest = folder.download(5);
  auto archive = test::read_file(folder.root / kPartialDownload);
  std::vector<std::uint64_t> reported;
  auto installed = install_release(folder.install, manifest, std::nullopt,
                                   [&](std::uint64_t done, std::uint64_t total) {
                                     EXPECT_EQ(total, manifest.release.unpacked);
                                     reported.push_back(done);
                                   });
  ASSERT_TRUE(installed) << installed.error().describe();
  // From nothing to the whole game, never back.
  ASSERT_GE(reported.size(), 2u);
  EXPECT_EQ(reported.front(), 0u);
  EXPECT_EQ(reported.back(), manifest.release.unpacked);
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));

  auto build = folder.install.build(manifest);
  EXPECT_TRUE(fs::is_directory(build / kGameFolder));
  EXPECT_EQ(test::read_file(build / kCachedArchive), archive);
  EXPECT_EQ(test::read_file(build / kReleaseRecord), release::canonical(manifest));
  EXPECT_EQ(test::read_file(folder.root / kCurrentRecord), release::canonical(manifest));
  EXPECT_FALSE(fs::exists(folder.root / kPartialDownload));
  EXPECT_TRUE(folder.staging_folders().empty());
  EXPECT_EQ(folder.install.current().value(), manifest);
  EXPECT_TRUE(folder.install.game(manifest));
}

TEST(InstallRelease, UpdateRetiresThePreviousBuild) {
  test::GameFolder folder;
  auto v5 = folder.download(5);
  ASSERT_TRUE(install(folder, v5));
  auto v6 = folder.download(6, {.name = "ZizarovoDevi.app"});
  ASSERT_TRUE(install(folder, v6, v5));
  EXPECT_FALSE(fs::exists(folder.install.build(v5)));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.install.build(v6)))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{kCachedArchive, kFileStamps, kGameFolder, kReleaseRecord}));
  EXPECT_EQ(test::read_file(folder.root / kCurrentRecord),
            test::read_file(folder.install.build(v6) / kReleaseRecord));
  EXPECT_FALSE(fs::exists(folder.root / kPartialDownload));
}

// The previous build is removed only when it proves to be the previous release's.
TEST(InstallRelease, AnUnprovenPreviousBuildStays) {
  struct Case {
    const char* what;
    std::function<void(test::GameFolder&, const release::Signed& v5)> damage;
  } cases[] = {
      {"record no longer verifies",
       [](auto& f, auto& v5) { test::write_file(f.install.build(v5) / kReleaseRecord, "{}"); }},
      {"record names another hash",
       [](auto& f, auto& v5) {
         auto other = v5.release;
         other.hash = std::string(64, 'e');
         test::write_file(f.install.build(v5) / kReleaseRecord,
                          release::canonical(f.signer.sign(other)));
       }},
      {"record missing",
       [](auto& f, auto& v5) { fs::remove(f.install.build(v5) / kReleaseRecord); }},
      {"folder is a link",
       [](auto& f, auto& v5) {
         fs::rename(f.install.build(v5), f.dir / "moved");
         fs::create_directory_symlink(f.dir / "moved", f.install.build(v5));
       }},
  };
  for (const auto& c : cases) {
    test::GameFolder folder;
    auto v5 = folder.download(5);
    ASSERT_TRUE(install(folder, v5));
    c.damage(folder, v5);
    auto v6 = folder.download(6);
    auto installed = install(folder, v6, v5);
    ASSERT_TRUE(installed) << c.what << ": " << installed.error().describe();
    EXPECT_TRUE(fs::exists(fs::symlink_status(folder.install.build(v5)))) << c.what;
    EXPECT_EQ(folder.install.current().value(), v6);
  }
}

TEST(InstallRelease, ReinstallOfTheCurrentReleaseReplacesItsOwnFolder) {
  test::GameFolder folder;
  auto v5 = folder.download(5);
  ASSERT_TRUE(install(folder, v5));
  auto exe =
      folder.install.build(v5) / kGameFolder / "Kestrine Vell.app/Contents/MacOS/KestrineVell";
  fs::remove(exe);
  ASSERT_FALSE(folder.install.game(v5));
  fs::copy_file(folder.install.build(v5) / kCachedArchive, folder.root / kPartialDownload);
  ASSERT_TRUE(install(folder, v5, v5));
  EXPECT_TRUE(folder.install.game(v5));
  EXPECT_TRUE(folder.staging_folders().empty());
}

TEST(InstallRelease, AnIdenticalLeftoverBuildIsReplaced) {
  test::GameFolder folder;
  auto v5 = folder.download(5);
  auto build = folder.install.build(v5);
  test::write_file(build / kReleaseRecord, release::canonical(v5));
  test::write_file(build / "stale-file", "from a run that stopped");
  ASSERT_TRUE(install(folder, v5));
  EXPECT_FALSE(fs::exists(build / "stale-file"));
  EXPECT_TRUE(folder.install.game(v5));
}

// The notes travel beside the signed release: publishing it again with edited notes,
// or serving it without them, makes no other build. A leftover of its install and the
// current build alike are replaced, and the records then hold the notes it came with.
TEST(InstallRelease, ABuildIsTheReleaseAsSignedWhateverItsNotes) {
  const release::Notes first{"New map.", "Новая карта."}, edited{"New map, fixed.", "Исправлено."};
  struct Case {
    const char* what;
    std::optional<release::Notes> installed, offered;
  } cases[] = {{"notes edited", first, edited},
               {"notes stripped", first, std::nullopt},
               {"notes added", std::nullopt, edited}};
  for (const auto& c : cases) {
    for (bool leftover : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (leftover ? ", leftover" : ", current build"));
      test::GameFolder folder;
      auto plain = folder.download(5);
      auto with_notes = [&](const std::optional<release::Notes>& notes) {
        auto changed = plain.release;
        changed.notes = notes;
        return folder.signer.sign(changed);
      };
      auto installed = with_notes(c.installed), offered = with_notes(c.offered);
      ASSERT_EQ(installed.signature, offered.signature);
      auto build = folder.install.build(offered);
      std::optional<release::Signed> previous;
      if (leftover) {
        test::write_file(build / kReleaseRecord, release::canonical(installed));
      } else {
        ASSERT_TRUE(install(folder, installed));
        fs::copy_file(build / kCachedArchive, folder.root / kPartialDownload);
        previous = installed;
      }
      test::write_file(build / "stale-file", "from the build replaced");

      auto replaced = install(folder, offered, previous);
      ASSERT_TRUE(replaced) << replaced.error().describe();
      EXPECT_FALSE(fs::exists(build / "stale-file"));
      EXPECT_TRUE(folder.install.game(offered));
      EXPECT_EQ(folder.install.current().value(), offered);
      EXPECT_EQ(test::read_file(build / kReleaseRecord), release::canonical(offered));
      EXPECT_TRUE(complete_install(folder.install));
    }
  }
}

TEST(InstallRelease, AForeignBuildFolderIsLeftAlone) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& build, const release::Signed&, const test::Signer&)> occupy;
    std::optional<Text> notice;  // nothing: a system error
  } cases[] = {
      {"record of another release under the same name",
       [](auto& build, auto& m, auto& signer) {
         auto other = m.release;
         other.hash.back() = other.hash.back() == '0' ? '1' : '0';
         test::write_file(build / kReleaseRecord, release::canonical(signer.sign(other)));
       },
       msg::build_folder_in_use},
      {"record that does not verify",
       [](auto& build, auto& m, auto&) {
         test::write_file(build / kReleaseRecord, release::canonical(m) + "x");
       },
       msg::build_folder_in_use},
      {"link",
       [](auto& build, auto&, auto&) {
         fs::create_directories(build.parent_path() / "elsewhere");
         fs::create_directory_symlink(build.parent_path() / "elsewhere", build);
       },
       msg::build_folder_in_use},
      {"no record", [](auto& build, auto&, auto&) { test::write_file(build / "other", "x"); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    test::GameFolder folder;
    auto v5 = folder.download(5);
    auto build = folder.install.build(v5);
    c.occupy(build, v5, folder.signer);
    auto installed = install(folder, v5);
    ASSERT_FALSE(installed) << c.what;
    if (c.notice)
      EXPECT_EQ(notice_of(installed), Notice(*c.notice)) << c.what;
    else
      EXPECT_EQ(installed.error().code(), ENOENT) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(build))) << c.what;
    EXPECT_FALSE(fs::exists(build / kGameFolder)) << c.what;
    EXPECT_TRUE(fs::exists(folder.root / kPartialDownload)) << c.what;
    EXPECT_FALSE(fs::exists(folder.root / kCurrentRecord)) << c.what;
    EXPECT_TRUE(folder.staging_folders().empty()) << c.what;
  }
}

// Failures before the archive moves keep "download.partial" and leave no staging folder.
TEST(InstallRelease, FailuresBeforeTheSwitchKeepTheDownload) {
  struct Case {
    const char* what;
    std::function<release::Signed(test::GameFolder&)> prepare;
    std::optional<Text> notice;
  } cases[] = {
      {"no game app",
       [](auto& f) {
         test::write_file(f.dir / "empty" / "tree" / "readme.txt", "no app here");
         fixtures::GameArchive archive{.path = f.dir / "empty" / "game.zip"};
         archive.unpacked =
             fixtures::zip_folder(f.dir / "empty" / "tree", archive.path, fixtures::Tool::info_zip);
         return f.place(archive, 5);
       },
       msg::incomplete_game_package},
      {"no bridge", [](auto& f) { return f.download(5, {.bridge = fixtures::Bridge::none}); },
       msg::incomplete_game_package},
      {"size off by one",
       [](auto& f) {
         auto archive = fixtures::make_game_archive(f.dir / "w");
         archive.unpacked -= 1;
         return f.place(archive, 5);
       },
       msg::incorrect_zip_size},
      {"damaged entry data",
       [](auto& f) {
         std::vector<fixtures::ZipEntry> entries{fixtures::file("data.pak", "payload", 8)};
         entries[0].crc = 0x12345678;
         auto damaged = f.dir / "damaged.zip";
         fixtures::write_zip(damaged, entries);
         return f.place({.path = damaged, .unpacked = 7}, 5);
       },
       msg::cannot_extract},
      {"not a zip",
       [](auto& f) {
         auto manifest = f.download(5);
         test::write_file(f.root / kPartialDownload, "not a zip at all");
         return manifest;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    test::GameFolder folder;
    auto manifest = c.prepare(folder);
    auto before = test::read_file(folder.root / kPartialDownload);
    auto installed = install(folder, manifest);
    ASSERT_FALSE(installed) << c.what;
    if (c.notice)
      EXPECT_EQ(notice_of(installed), Notice(*c.notice))
          << c.what << ": " << installed.error().describe();
    else
      EXPECT_EQ(installed.error().notice(), nullptr) << c.what;
    EXPECT_EQ(test::read_file(folder.root / kPartialDownload), before) << c.what;
    EXPECT_TRUE(folder.staging_folders().empty()) << c.what;
    EXPECT_FALSE(fs::exists(folder.install.build(manifest))) << c.what;
    EXPECT_FALSE(fs::exists(folder.root / kCurrentRecord)) << c.what;
  }
}

TEST(InstallRelease, IncompletePackageCarriesTheGameCommandsNotice) {
  test::GameFolder folder;
  auto manifest = folder.download(5, {.bridge = fixtures::Bridge::none});
  auto installed = install(folder, manifest);
  ASSERT_FALSE(installed);
  const auto& layers = installed.error().layers();
  auto cause = std::find_if(layers.begin(), layers.end(), [](const auto& l) {
    return l.notice && *l.notice == Notice(msg::uebridge_not_found);
  });
  EXPECT_NE(cause, layers.end());
}

TEST(InstallRelease, ARecordThatCannotBeWrittenLeavesThePreviousInUse) {
  test::GameFolder folder;
  auto v5 = folder.download(5);
  ASSERT_TRUE(install(folder, v5));
  auto v6 = folder.download(6);
  // A folder in place of the temporary file's target makes the rename fail.
  auto record = test::read_file(folder.root / kCurrentRecord);
  fs::remove(folder.root / kCurrentRecord);
  fs::create_directories(folder.root / kCurrentRecord / "blocker");
  auto installed = install(folder, v6, v5);
  ASSERT_FALSE(installed);
  EXPECT_NE(installed.error().code(), 0);
  EXPECT_TRUE(folder.install.game(v6));  // the new build stays complete, unnamed
  EXPECT_TRUE(fs::exists(folder.install.build(v5)));
  EXPECT_TRUE(folder.staging_folders().empty());
}

// A process killed while unpacking, retiring or writing a record leaves its staging
// folder (a whole game and maybe the archive), a build marked for removal, or a
// temporary record. The next install sweeps exactly those: names of ours of the kind we
// make, and nothing through a link.
TEST(RemoveLeftovers, RemovesDeadInstallsLeftoversOnly) {
  test::GameFolder folder;
  fs::create_directories(folder.root / "kv-stage-Ab3dE9" / "game" / "Kestrine Vell.app");
  test::write_file(folder.root / "kv-stage-Ab3dE9" / "cache.zip", "archive");
  fs::create_directories(folder.root / "kv-retired-x7Yq2Z" / "game");
  test::write_file(folder.root / "kv-retired-x7Yq2Z" / "cache.zip", "old archive");
  test::write_file(folder.root / ".tmpQ1w2E3", "half a record");
  fs::create_directories(folder.dir / "outside");
  test::write_file(folder.dir / "outside" / "keep", "mine");
  const std::vector<std::string> kept{
      ".tmp",              // no drawn letters: not a name of ours
      ".tmp1234567",       // seven
      ".tmpFolder",        // a folder where we write files
      ".tmp_x-y.",         // not letters or digits
      "kv-retired-file0",  // a file where we make folders
      "kv-stage-",         // no drawn letters
      "kv-stage-file00",   // a file where we make folders
      "kv-stage-link00",   // a link, never followed
      "notes.tmpAbc123",   // our prefix inside another name
  };
  test::write_file(folder.root / ".tmp", "x");
  test::write_file(folder.root / ".tmp1234567", "x");
  fs::create_directories(folder.root / ".tmpFolder");
  test::write_file(folder.root / ".tmp_x-y.", "x");
  test::write_file(folder.root / "kv-retired-file0", "x");
  fs::create_directories(folder.root / "kv-stage-" / "game");
  test::write_file(folder.root / "kv-stage-file00", "not a folder");
  fs::create_directory_symlink(folder.dir / "outside", folder.root / "kv-stage-link00");
  test::write_file(folder.root / "notes.tmpAbc123", "x");
  fs::create_directories(folder.root / "build-1-0011223344556677");
  test::write_file(folder.root / kPartialDownload, "partial");

  remove_leftovers(folder.root);

  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.root))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  std::vector<std::string> expected = kept;
  expected.push_back("build-1-0011223344556677");
  expected.push_back(std::string(kPartialDownload));
  std::ranges::sort(expected);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(test::read_file(folder.dir / "outside" / "keep"), "mine");
}

TEST(RemoveLeftovers, AMissingGameFolderIsNoError) {
  test::GameFolder folder;
  remove_leftovers(folder.root / "absent");
  EXPECT_TRUE(fs::is_directory(folder.root));
}

// Retirement renames the old build to a marked name before removing it, so a kill at
// any step of it leaves either the whole old build under its own name (before the
// rename), or a marked folder with some or all of its content (during the removal).
// The next command's sweep leaves neither behind.
TEST(RemoveLeftovers, FinishesEveryRetirementAKillCutShort) {
  enum class Step { before_rename, after_rename, halfway_removed, emptied };
  for (Step step :
       {Step::before_rename, Step::after_rename, Step::halfway_removed, Step::emptied}) {
    SCOPED_TRACE(static_cast<int>(step));
    test::GameFolder folder;
    auto v5 = folder.download(5);
    ASSERT_TRUE(install_release(folder.install, v5, std::nullopt, {}));
    auto v6 = folder.download(6);
    ASSERT_TRUE(install_release(folder.install, v6, std::nullopt, {}));  // v5 not retired
    // The state a kill at `step` of retiring v5 leaves.
    auto marked = folder.root / "kv-retired-Kill00";
    if (step != Step::before_rename) fs::rename(folder.install.build(v5), marked);
    if (step == Step::halfway_removed) fs::remove(marked / kReleaseRecord);
    if (step == Step::emptied) {
      for (const auto& entry : fs::directory_iterator(marked)) fs::remove_all(entry.path());
    }

    // What every command does under the lock before its work.
    remove_leftovers(folder.root);
    remove_orphaned_builds(folder.install);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder.root))
      left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    std::vector<std::string> expected{folder.install.build(v6).filename().string(),
                                      std::string(kCurrentRecord)};
    std::ranges::sort(expected);
    EXPECT_EQ(left, expected);
  }
}

// A real retirement leaves no marked folder behind.
TEST(RemoveLeftovers, RetirementLeavesNoMarkedFolder) {
  test::GameFolder folder;
  auto v5 = folder.download(5);
  ASSERT_TRUE(install_release(folder.install, v5, std::nullopt, {}));
  auto v6 = folder.download(6);
  ASSERT_TRUE(install_release(folder.install, v6, v5, {}));
  for (const auto& entry : fs::directory_iterator(folder.root))
    EXPECT_FALSE(entry.path().filename().string().starts_with("kv-retired-")) << entry.path();
  EXPECT_FALSE(fs::exists(folder.install.build(v5)));
}

// A kill between the switch and the retirement leaves the previous build behind, and
// one between putting a build in place and its record write leaves a build that no
// record names; the next command's sweep removes both, and only what provably is a
// build of ours.
TEST(RemoveOrphanedBuilds, RemovesOnlyProvenBuildsNothingNames) {
  test::GameFolder folder;
  auto install_placed = [&](const release::Signed& manifest) {
    EXPECT_TRUE(install_release(folder.install, manifest, std::nullopt, {}));
    return manifest;
  };
  // Made once and placed twice: an archive made again may differ in its file times, and
  // so name another build.
  const auto v2_archive = fixtures::make_game_archive(folder.dir / "work-2", {});
  auto v1 = install_placed(folder.download(1));
  // Installed without a previous record: v1 is never retired.
  auto v2 = install_placed(folder.place(v2_archive, 2));
  auto v3 = install_placed(folder.download(3));
  install_placed(folder.place(v2_archive, 2));  // reinstall: v2 is current again, v3 is newer
  fs::create_directories(folder.root / "build-0-0000000000000000");  // no record: unproven
  fs::copy(folder.install.build(v1), folder.root / "build-1-renamed0000000",
           fs::copy_options::recursive);
  fs::create_directory_symlink(folder.install.build(v3), folder.root / "build-0-link000000000000");

  remove_orphaned_builds(folder.install);

  EXPECT_FALSE(fs::exists(folder.install.build(v1)));
  EXPECT_FALSE(fs::exists(folder.install.build(v3))) << "no record names the newer build either";
  EXPECT_TRUE(fs::exists(folder.root / "build-1-renamed0000000")) << "its name is not its record's";
  EXPECT_TRUE(fs::exists(folder.install.build(v2)));
  EXPECT_TRUE(fs::exists(folder.root / "build-0-0000000000000000"));
  EXPECT_TRUE(fs::is_symlink(folder.root / "build-0-link000000000000"));
}

// A build that a download waiting in the folder is to become stays (a repair of the
// current build, say), as does every build while the current record does not read.
TEST(RemoveOrphanedBuilds, KeepsTheBuildADownloadIsToBecome) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const release::Signed& orphan)> arrange;
    bool kept;
  } cases[] = {
      {"nothing waits", [](auto&, auto&) {}, false},
      {"the partial download is of its release",
       [](auto& root, auto& orphan) {
         test::write_file(root / kPartialDownload, "part of the archive");
         test::write_file(root / kPartialRelease, release::canonical(orphan));
       },
       true},
      {"the download a repair set aside is of its release",
       [](auto& root, auto& orphan) {
         test::write_file(root / kKeptDownload, "part of the archive");
         test::write_file(root / kKeptRelease, release::canonical(orphan));
       },
       true},
      {"only the download's record is left",
       [](auto& root, auto& orphan) {
         test::write_file(root / kPartialRelease, release::canonical(orphan));
       },
       false},
      {"the download's record does not verify",
       [](auto& root, auto& orphan) {
         test::write_file(root / kPartialDownload, "part of the archive");
         test::write_file(root / kPartialRelease, release::canonical(orphan) + "x");
       },
       false},
      {"the current record does not verify",
       [](auto& root, auto&) { test::write_file(root / kCurrentRecord, "{}"); }, true},
  };
  for (const auto& c : cases) {
    test::GameFolder folder;
    auto v2 = folder.download(2);
    ASSERT_TRUE(install(folder, v2));
    auto v3 = folder.download(3);
    fs::remove(folder.root / kPartialDownload);
    const fs::path orphan = folder.install.build(v3);  // a build whose record write was cut
    fs::create_directories(orphan / kGameFolder);
    test::write_file(orphan / kReleaseRecord, release::canonical(v3));
    c.arrange(folder.root, v3);

    remove_orphaned_builds(folder.install);

    EXPECT_EQ(fs::exists(orphan), c.kept) << c.what;
    EXPECT_TRUE(fs::exists(folder.install.build(v2))) << c.what;
  }
}

}  // namespace
}  // namespace kv::install

namespace kv::install {
namespace {

// A removal that cannot finish (here a file system mounted inside the old build, which
// no removal takes) must never leave a half build under its own name: the build is
// marked first, and once the obstacle is gone the next sweep takes what is left.
TEST(RemoveOrphanedBuilds, AnUnfinishedRemovalLeavesOnlyAMarkedFolder) {
  test::GameFolder folder;
  auto v1 = folder.download(1);
  ASSERT_TRUE(install_release(folder.install, v1, std::nullopt, {}));
  auto v2 = folder.download(2);
  ASSERT_TRUE(install_release(folder.install, v2, std::nullopt, {}));  // v1 not retired
  const fs::path mount = folder.install.build(v1) / "game" / "mnt";
  fs::create_directories(mount);
  if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "mounting a tmpfs is not permitted";
  test::write_file(mount / "busy", "x");

  remove_orphaned_builds(folder.install);
  std::vector<std::string> builds;
  fs::path moved_mount = mount;
  for (const auto& entry : fs::directory_iterator(folder.root)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("build-")) builds.push_back(name);
    if (name.starts_with("kv-retired-")) moved_mount = entry.path() / "game" / "mnt";
  }
  ASSERT_EQ(::umount2(moved_mount.c_str(), MNT_DETACH), 0) << moved_mount;
  EXPECT_EQ(builds, std::vector<std::string>{folder.install.build(v2).filename().string()});

  remove_leftovers(folder.root);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.root))
    left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{folder.install.build(v2).filename().string(),
                                            std::string(kCurrentRecord)}));
}

}  // namespace
}  // namespace kv::install
