// Launcher manifests, receipts and the validation of an unpacked build folder, on
// builds published with the operator's kvl-publish and checked with kv-codesign.
#include "launcher/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launcher/launcher_builds.hpp"
#include "support/temp_dir.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;

// Checks how an Updater judges documents and build folders, without downloading or starting a
// launcher. Changed manifests are signed again with the fixture's key, so a refusal comes from the
// rule being tried and not from a bad signature; the forged receipt is the deliberate exception.
// Receipts are written as files in the launcher folder and read back. The Validate cases install a
// published build, damage it and expect the message of the first check that notices.
constexpr std::uint64_t kRunning = 100;
constexpr std::uint64_t kOffered = 101;

class UpdaterTest : public testing::Test {
 public:
  test::TempDir dir;
  test::Signer signer;
  release::Key key = signer.key();
  Config config = test::launcher_config(kRunning);
  // Comes last because it is made from the members above. It goes on reading config after make():
  // the cases that change codesign_tool later depend on that, so config has to live as long as the
  // updater.
  Updater updater = Updater::make(config, dir / "launcher", key);

  test::PublishedLauncher publish(std::uint64_t build = kOffered) {
    auto bundle = test::make_launcher_bundle(
        dir / ("bundle-" + std::to_string(build)),
        test::launcher_script(build, signer.key_text(), dir / "started"));
    return test::publish_launcher(signer, bundle, build, dir / ("site-" + std::to_string(build)));
  }

  std::string document(release::Release release) { return signer.document(release); }

  std::string verify_outcome(const release::Release& release) {
    auto verified = updater.verify(document(release));
    return verified ? "ok" : verified.error().message();
  }
};

TEST_F(UpdaterTest, VerifyAcceptsOnlyTheExpectedPackageNameAndSizes) {
  auto published = publish();
  EXPECT_EQ(published.manifest.archive, "ZizarovoDevi-Launcher-macos-arm64-101.zip");
  EXPECT_EQ(verify_outcome(published.manifest), "ok");

  struct Case {
    const char* what;
    std::function<void(release::Release&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"another build's name",
       [](auto& r) { r.archive = "ZizarovoDevi-Launcher-macos-arm64-102.zip"; },
       "Invalid launcher package"},
      {"the game's name", [](auto& r) { r.archive = "ZizarovoDevi-Game.zip"; },
       "Invalid launcher package"},
      {"unpacked over the limit", [](auto& r) { r.unpacked = kMaxPackage + 1; },
       "Invalid launcher package"},
      {"unpacked at the limit", [](auto& r) { r.unpacked = kMaxPackage; }, "ok"},
  };
  for (const auto& c : cases) {
    // Each row starts from the untouched manifest, so changes do not add up. The package name is
    // tied to the version: manifest 101 with the name of 102 is refused.
    release::Release changed = published.manifest;
    c.change(changed);
    EXPECT_EQ(verify_outcome(changed), c.expected) << c.what;
  }
  // A game manifest is refused by the platform rule, unchanged.
  release::Release game = published.manifest;
  game.platform = "macos-arm64";
  EXPECT_NE(verify_outcome(game), "ok");
  EXPECT_NE(verify_outcome(game), "Invalid launcher package");
}

TEST_F(UpdaterTest, ReadsAbsentReceiptsAsNothing) {
  // An absent file is a success that holds nothing, which callers can tell from a receipt that
  // fails to read.
  auto read = updater.read(kCurrentReceipt);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_FALSE(*read);
}

// JSON lets a document end in white space, so padding reaches the size exactly.
TEST_F(UpdaterTest, ReceiptSizeLimitIsExact) {
  auto published = publish();
  // The spaces fill the document up to kMaxReceipt bytes in all, which still reads. One space more
  // is refused, although the JSON and its signature are just as good.
  std::string padded =
      published.document + std::string(kMaxReceipt - published.document.size(), ' ');
  test::write_file(updater.root / kPendingReceipt, padded);
  auto read = updater.read(kPendingReceipt);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(**read, published.manifest);

  test::write_file(updater.root / kPendingReceipt, padded + " ");
  read = updater.read(kPendingReceipt);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "Invalid launcher receipt");
}

TEST_F(UpdaterTest, ReceiptsAreVerifiedAgain) {
  auto published = publish();
  std::string forged = published.document;
  // Turns the first 101 into 901 without changing the length. A receipt gets no credit for lying
  // in the launcher's own folder.
  forged[forged.find("101")] = '9';  // the signature no longer covers it
  test::write_file(updater.root / kCurrentReceipt, forged);
  EXPECT_FALSE(updater.read(kCurrentReceipt));
}

TEST_F(UpdaterTest, FolderIsBuildAndHashPrefix) {
  // The hash has 64 digits; the first 16 appear in the folder name and the 48 zeros do not. Builds
  // that share a number but differ in that prefix get separate folders.
  release::Release manifest{.version = 20261215133000,
                            .hash = "0123456789abcdef" + std::string(48, '0')};
  EXPECT_EQ(updater.folder(manifest), dir / "launcher" / "build-20261215133000-0123456789abcdef");
}

class Validate : public UpdaterTest {
 public:
  // Publishing comes first because the folder's name is derived from the published manifest.
  void SetUp() override {
    published = publish();
    folder = updater.folder(published.manifest);
    test::install_build(published, folder);
  }
  std::string outcome() {
    auto validated = updater.validate(folder, published.manifest);
    return validated ? "ok" : validated.error().message();
  }
  fs::path executable() const { return folder / kExecutable; }

  test::PublishedLauncher published;
  fs::path folder;
};

TEST_F(Validate, AcceptsAnUntouchedBuildAndReturnsItsExecutable) {
  auto validated = updater.validate(folder, published.manifest);
  ASSERT_TRUE(validated) << validated.error().describe();
  EXPECT_EQ(*validated, executable());
}

TEST_F(Validate, FilesBesideThePackageAndBundleAreIgnored) {
  // This file lies next to the bundle. The same kind of file inside Contents breaks the signature,
  // as the damage table shows.
  test::write_file(folder / "notes.txt", "x");
  EXPECT_EQ(outcome(), "ok");
}

struct Damage {
  const char* what;
  std::function<void(Validate&)> apply;
  std::string expected;
};

TEST_F(Validate, RefusesEveryDamage) {
  // The messages also fix the order of the checks. A longer package would fail the checksum too,
  // so its size is compared first; a changed executable would break the signature too, so it is
  // compared with the packaged one before the code-signature tool decides.
  const Damage damages[] = {
      {"package one byte longer",
       [](Validate& v) {
         test::write_file(v.folder / kPackageFile, test::read_file(v.published.package) + "x");
       },
       "Wrong launcher ZIP size"},
      {"package changed in place",
       [](Validate& v) {
         std::string bytes = test::read_file(v.published.package);
         // Flipping one bit keeps the length, so the size check passes and the hash has to notice.
         bytes[bytes.size() - 1] ^= 1;
         test::write_file(v.folder / kPackageFile, bytes);
       },
       "Launcher checksum mismatch"},
      {"executable changed, same length",
       [](Validate& v) {
         std::string bytes = test::read_file(v.executable());
         bytes[bytes.size() - 2] ^= 1;
         test::write_file(v.executable(), bytes);
       },
       "Launcher executable mismatch"},
      {"executable shortened", [](Validate& v) { test::write_file(v.executable(), "#!/bin/sh\n"); },
       "Launcher executable mismatch"},
      {"executable a link to an identical file",
       [](Validate& v) {
         // Reading through the link gives identical bytes, so the refusal rests on the file's type
         // and not on its content.
         fs::copy_file(v.executable(), v.dir / "twin");
         fs::remove(v.executable());
         fs::create_symlink(v.dir / "twin", v.executable());
       },
       "Launcher executable mismatch"},
      {"executable a folder",
       [](Validate& v) {
         fs::remove(v.executable());
         fs::create_directory(v.executable());
       },
       "Launcher executable mismatch"},
      {"file added to the bundle",
       [](Validate& v) { test::write_file(v.folder / kBundle / "Contents" / "extra", "x"); },
       "Invalid launcher app signature"},
      {"Info.plist removed",
       [](Validate& v) { fs::remove(v.folder / kBundle / "Contents" / "Info.plist"); },
       "Invalid launcher app signature"},
      {"code-signature tool refuses", [](Validate& v) { v.config.codesign_tool = "false"; },
       "Invalid launcher app signature"},
  };
  for (const auto& damage : damages) {
    fs::remove_all(folder);
    test::install_build(published, folder);
    // Installing afresh undoes damage to files, but a changed config would carry over into any row
    // placed after it.
    config.codesign_tool = test::launcher_config(kRunning).codesign_tool;
    damage.apply(*this);
    EXPECT_EQ(outcome(), damage.expected) << damage.what;
  }
}

TEST_F(Validate, MissingPiecesFailWithTheSystemsError) {
  fs::remove(executable());
  EXPECT_NE(outcome().find("No such file"), std::string::npos) << outcome();
  fs::remove(folder / kPackageFile);
  EXPECT_NE(outcome().find("No such file"), std::string::npos) << outcome();
}

TEST_F(Validate, AToolThatCannotStartIsItsStartError) {
  // A tool that ran and refused has judged the bundle; one that cannot start says nothing about
  // it, so the two failures must stay distinguishable.
  config.codesign_tool = (dir / "no-such-tool").string();
  std::string failure = outcome();
  EXPECT_NE(failure, "ok");
  EXPECT_NE(failure, "Invalid launcher app signature");
}

TEST_F(Validate, ThePackageOfAnotherKeyNeverValidates) {
  test::Signer other;
  release::Key other_key = other.key();
  // validate() gets the manifest directly, so no document signature is involved here. The
  // package's size and hash are right; what fails is the search in its executable for the other
  // key's text.
  Updater stranger = Updater::make(config, updater.root, other_key);
  auto validated = stranger.validate(folder, published.manifest);
  ASSERT_FALSE(validated);
  EXPECT_EQ(validated.error().message(), "Launcher build or public key mismatch");
}

}  // namespace
}  // namespace kv::launcher
