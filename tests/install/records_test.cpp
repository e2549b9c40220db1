/*
 * Checks how an installation reads its current record, names build folders and finds the game's
 * launch command. Each test starts from a fresh `GameFolder` and writes the record by hand under
 * its root, so `current()` is tested without running an install. Its result has two layers: an
 * error when the record can't be read or accepted, and otherwise an optional that is empty when
 * there is no record.
 */
#include "install/records.hpp"

#include <gtest/gtest.h>

#include "base/messages.hpp"
#include "fixtures/game_folder.hpp"
#include "release/canonical.hpp"
#include "support/notices.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using test::notice_of;

release::Signed sample(const test::Signer& signer, std::uint64_t version = 7) {
  return signer.sign(test::Signer::release_of("archive bytes", version, 1 << 20, "macos-arm64",
                                              "ZizarovoDevi-Game.zip", 100));
}

TEST(InstallCurrent, NothingWithoutARecordEvenBesideBuildFolders) {
  test::GameFolder folder;
  fs::create_directories(folder.install.build(sample(folder.signer)) / "game");
  fs::create_directories(folder.root / "kv-stage-abc123");
  auto current = folder.install.current();
  ASSERT_TRUE(current) << current.error().describe();
  // Success with an empty optional: a build folder alone never counts as installed.
  EXPECT_FALSE(*current);
}

// The record is compact JSON; trailing whitespace pads it to the exact sizes.
TEST(InstallCurrent, SizeGateAtExactlyFourMiB) {
  test::GameFolder folder;
  auto manifest = sample(folder.signer);
  auto record = release::canonical(manifest);
  auto path = folder.root / kCurrentRecord;

  // The padding brings the file to exactly `kMaxDocument` bytes. The unsigned subtraction relies
  // on the record being shorter than that.
  test::write_file(path, record + std::string(release::kMaxDocument - record.size(), ' '));
  auto at_limit = folder.install.current();
  ASSERT_TRUE(at_limit) << at_limit.error().describe();
  EXPECT_EQ(**at_limit, manifest);

  // One more space and otherwise the same JSON, so only the size can cause the refusal.
  test::write_file(path, record + std::string(release::kMaxDocument + 1 - record.size(), ' '));
  auto over = folder.install.current();
  ASSERT_FALSE(over);
  EXPECT_EQ(notice_of(over), Notice(msg::invalid_installation_record));
}

TEST(InstallCurrent, VerificationErrorsPassThroughUnchanged) {
  test::GameFolder folder;
  auto path = folder.root / kCurrentRecord;
  auto tampered = sample(folder.signer);
  // Changed after signing, so the signature no longer covers the content.
  tampered.release.unpacked += 1;
  test::Signer stranger;
  // Signed by the folder's own signer, so the signature holds and the platform is what fails.
  auto foreign_platform = folder.signer.sign(test::Signer::release_of(
      "a", 7, 1 << 20, "launcher-macos-arm64", "ZizarovoDevi-Game.zip", 1));
  struct Case {
    std::string record;
    Text expected;
  } cases[] = {{release::canonical(tampered), msg::signature_failed},
               {release::canonical(sample(stranger)), msg::signature_failed},
               {release::canonical(foreign_platform), msg::wrong_platform},
               {"{\"release\":", msg::invalid_manifest}};
  for (const auto& c : cases) {
    test::write_file(path, c.record);
    auto current = folder.install.current();
    ASSERT_FALSE(current);
    EXPECT_EQ(notice_of(current), Notice(c.expected)) << current.error().describe();
  }
}

TEST(InstallCurrent, AFolderInPlaceOfTheRecordIsASystemError) {
  test::GameFolder folder;
  fs::create_directories(folder.root / kCurrentRecord / "x");
  auto current = folder.install.current();
  ASSERT_FALSE(current);
  // No notice marks a system error, unlike the refusals above.
  EXPECT_EQ(current.error().notice(), nullptr);
}

TEST(InstallBuild, NamedAfterVersionAndHashPrefix) {
  test::GameFolder folder;
  auto manifest = sample(folder.signer, 7);
  manifest.release.hash = "00ff00ff00ff00ff" + std::string(48, 'a');
  EXPECT_EQ(folder.install.build(manifest), folder.root / "build-7-00ff00ff00ff00ff");
  auto other = manifest;
  // Differs only in the 16th digit, the last one that goes into the name; a shorter prefix would
  // give both releases one folder.
  other.release.hash = "00ff00ff00ff00fe" + std::string(48, 'a');
  EXPECT_NE(folder.install.build(other), folder.install.build(manifest));
}

TEST(InstallGame, IsTheGameCommandOfTheBuildFolder) {
  test::GameFolder folder;
  auto manifest = sample(folder.signer);
  // Nothing has been created under the build folder yet, hence ENOENT.
  auto missing = folder.install.game(manifest);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  auto bundle = fixtures::make_bundle(folder.install.build(manifest) / kGameFolder);
  auto command = folder.install.game(manifest);
  ASSERT_TRUE(command) << command.error().describe();
  EXPECT_EQ(command->program, folder.config.open_tool);
  EXPECT_EQ(command->args.at(2), bundle.string());
}

}  // namespace
}  // namespace kv::install
