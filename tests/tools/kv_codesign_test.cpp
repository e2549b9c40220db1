// The Linux code-signature check: kvl-publish seals a bundle, kv-codesign refuses any
// change to it. And the operator's launcher-package command built on it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixtures/game_release.hpp"
#include "install/zip.hpp"
#include "launcher/launcher_builds.hpp"
#include "launcher/updater.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;

// Builds a small launcher bundle, seals it with kvl-publish and runs kv-codesign on it, both as
// separate programs judged by exit status: 0 for accepted, 1 for refused, 2 for wrong usage. SetUp
// makes and seals the bundle in a temporary folder, a test then alters the tree, and codesign()
// gives the verdict. That order matters, because a change made before sealing would become part of
// what the seal records. The derived fixture sends its own bundles through the launcher-package
// command and reads the resulting archive and manifest back with the launcher's own checks.
class Seal : public testing::Test {
 public:
  // Also called by hand between the cases of EveryChangeFails, so it has to build everything from
  // nothing. The page and the link are written before sealing, so that tests can later remove or
  // retarget something the seal already covers.
  void SetUp() override {
    bundle = test::make_launcher_bundle(dir / "tree", "#!/bin/sh\n");
    test::write_file(bundle / "Contents" / "Resources" / "page.br", "page");
    fs::create_symlink("page.br", bundle / "Contents" / "Resources" / "alias");
    ASSERT_EQ(publish({"seal", bundle.string()}).status, 0);
  }
  // Returns the outcome without judging it, since some callers expect success and others a
  // particular failure status.
  test::Ran publish(const std::vector<std::string>& args) {
    std::vector<std::string> argv{fixtures::built("tools/kvl-publish").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run(argv);
  }
  test::Ran codesign() {
    return test::run({fixtures::built("tools/kv-codesign").string(), "--verify", "--deep",
                      "--strict", bundle.string()});
  }
  fs::path contents() const { return bundle / "Contents"; }
  fs::path seal() const { return contents() / "_CodeSignature" / "seal"; }

  test::TempDir dir;
  fs::path bundle;
};

TEST_F(Seal, AnUntouchedBundlePasses) {
  EXPECT_EQ(codesign().status, 0) << codesign().err;
}

// The unpacking user's file-creation mask may take group and other bits away.
TEST_F(Seal, PermissionsMayLoseGroupAndOtherBits) {
  // Without a perm_options argument the mode is replaced, not extended, so the file ends up as
  // exactly 0600.
  fs::permissions(contents() / "Info.plist", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(codesign().status, 0) << codesign().err;
}

// Expects exactly status 1, so a usage error (2) does not count as a detected change.
TEST_F(Seal, EveryChangeFails) {
  struct Change {
    const char* what;
    std::function<void(Seal&)> apply;
  };
  const Change changes[] = {
      {"content", [](Seal& s) { test::write_file(s.contents() / "Info.plist", "changed"); }},
      {"file added", [](Seal& s) { test::write_file(s.contents() / "added", ""); }},
      {"hidden file added",
       [](Seal& s) { test::write_file(s.contents() / "MacOS" / ".hidden", ""); }},
      {"folder added", [](Seal& s) { fs::create_directory(s.contents() / "Plugins"); }},
      {"file removed", [](Seal& s) { fs::remove(s.contents() / "Resources" / "page.br"); }},
      {"execute bit added",
       [](Seal& s) {
         fs::permissions(s.contents() / "Info.plist", fs::perms::owner_exec, fs::perm_options::add);
       }},
      {"group execute added",
       [](Seal& s) {
         // Adding a group bit must fail even though losing group bits is allowed.
         fs::permissions(s.contents() / "Info.plist", fs::perms::group_exec, fs::perm_options::add);
       }},
      {"owner execute taken",
       [](Seal& s) {
         // kExecutable is joined to the bundle's parent folder, so it has to begin with the name
         // of the bundle folder itself.
         fs::permissions(s.bundle.parent_path() / kExecutable, fs::perms::owner_exec,
                         fs::perm_options::remove);
       }},
      {"link retargeted",
       [](Seal& s) {
         // create_symlink fails on an existing name, so the old link goes first. The new target
         // also lies inside the bundle, so only the link's text gives the change away.
         fs::remove(s.contents() / "Resources" / "alias");
         fs::create_symlink("../Info.plist", s.contents() / "Resources" / "alias");
       }},
      {"file replaced by a link",
       [](Seal& s) {
         // page.br and alias then point at each other, so following either one never reaches a
         // file.
         fs::remove(s.contents() / "Resources" / "page.br");
         fs::create_symlink("alias", s.contents() / "Resources" / "page.br");
       }},
      {"seal removed", [](Seal& s) { fs::remove(s.seal()); }},
      {"seal damaged", [](Seal& s) { test::write_file(s.seal(), "{\"entries\": [}"); }},
      {"seal names a path outside",
       [](Seal& s) {
         std::string text = test::read_file(s.seal());
         // The 10 characters replaced are the 8 of Contents plus its two quotes. If the text were
         // absent, find would give npos and replace would throw, so the case cannot pass
         // unchanged.
         text.replace(text.find("\"Contents\""), 10, "\"../outside\"");
         test::write_file(s.seal(), text);
       }},
      {"seal lists a file twice",
       [](Seal& s) {
         std::string text = test::read_file(s.seal());
         // Cuts out the first entry from its indented opening brace through the first closing
         // brace. The + 1 takes in that brace: from 20 to 80 is 61 characters. This relies on an
         // entry holding no nested braces.
         auto entry = text.substr(text.find("  {"), text.find("}") - text.find("  {") + 1);
         text.insert(text.find("  {"), entry + ",\n");
         test::write_file(s.seal(), text);
       }},
  };
  for (const auto& change : changes) {
    // Each case starts from a freshly sealed tree; otherwise the damage of the case before would
    // make this one fail for the wrong reason.
    fs::remove_all(dir / "tree");
    SetUp();
    change.apply(*this);
    auto ran = codesign();
    EXPECT_EQ(ran.status, 1) << change.what << ": " << ran.err;
  }
}

TEST_F(Seal, WrongArgumentsAreAUsageError) {
  // Leaves out --deep and --strict on an intact bundle, so only the arguments can be the cause.
  EXPECT_EQ(test::run({fixtures::built("tools/kv-codesign").string(), "--verify", bundle.string()})
                .status,
            2);
}

class LauncherPackage : public Seal {};

TEST_F(LauncherPackage, ZipsTheSealedBundleUnderItsFixedNameAndSignsItsManifest) {
  test::Signer signer;
  auto bundle_dir = test::make_launcher_bundle(
      dir / "any", test::launcher_script(7, signer.key_text(), dir / "r"));
  fs::rename(bundle_dir, dir / "any" / "Built.app");  // the operator's folder may have any name
  auto published = test::publish_launcher(signer, dir / "any" / "Built.app", 7, dir / "out");
  EXPECT_TRUE(fs::exists(dir / "any" / "Built.app" / "Contents" / "_CodeSignature" / "seal"));

  std::string bytes = test::read_file(published.package);
  EXPECT_EQ(published.manifest.platform, "launcher-macos-arm64");
  EXPECT_EQ(published.manifest.size, bytes.size());
  auto archive = install::zip::Archive::open_memory(bytes);
  ASSERT_TRUE(archive);
  std::uint64_t unpacked = 0;
  // The folder was called Built.app, yet entries must carry the fixed name. Their uncompressed
  // sizes are added up to compare with the signed total.
  for (const auto& entry : archive->entries()) {
    EXPECT_TRUE(entry.name.starts_with("Kestrine Vell Launcher.app/")) << entry.name;
    EXPECT_FALSE(entry.data_descriptor()) << entry.name;
    unpacked += entry.uncompressed_size;
  }
  EXPECT_EQ(published.manifest.unpacked, unpacked);
  // The configuration is given 6 and the package 7, so the offered build is the higher one.
  Config config = test::launcher_config(6);
  release::Key key = signer.key();
  EXPECT_TRUE(Updater::make(config, dir.path(), key).verify(published.document));
  EXPECT_TRUE(check_package(bytes, 7, signer.key_text()));
}

TEST_F(LauncherPackage, RefusesWhatTheLauncherWouldRefuse) {
  test::Signer signer;
  ASSERT_TRUE(signer.secret().write(dir / "secret.key"));
  // All calls share one output folder, so a single look at it later covers every refusal before
  // it.
  auto package = [&](const fs::path& app, std::uint64_t build) {
    return publish({"launcher-package", "--secret", (dir / "secret.key").string(), "--version",
                    std::to_string(build), app.string(), (dir / "out").string()});
  };
  auto good = test::make_launcher_bundle(dir / "good",
                                         test::launcher_script(7, signer.key_text(), dir / "r"));
  // The script was made for build 7 while the command line asks for 8.
  EXPECT_EQ(package(good, 8).status, 1) << "marker of another build";
  auto keyless = test::make_launcher_bundle(
      dir / "keyless", test::launcher_script(7, std::string(64, 'c'), dir / "r"));
  EXPECT_EQ(package(keyless, 7).status, 1) << "another key";
  fs::create_symlink("Info.plist", good / "Contents" / "alias");
  EXPECT_EQ(package(good, 7).status, 1) << "a link in the bundle";
  // The preview file is added and the link taken away before the next call, so that the link
  // cannot be the reason for that refusal.
  test::write_file(good / "Contents" / "Resources" / "preview", "");
  fs::remove(good / "Contents" / "alias");
  EXPECT_EQ(package(good, 7).status, 1) << "a preview build";
  EXPECT_FALSE(fs::exists(dir / "out" / "launcher-macos-arm64.json"));
  EXPECT_EQ(package(good, 0).status, 1) << "build number out of range";
  // Without --secret the command line is incomplete, which gives 2 instead of 1.
  EXPECT_EQ(
      publish({"launcher-package", "--version", "7", good.string(), (dir / "out").string()}).status,
      2);
}

}  // namespace
}  // namespace kv::launcher
