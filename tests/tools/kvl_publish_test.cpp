#include <gtest/gtest.h>
#include <sys/stat.h>

#include "release/verify.hpp"
#include "support/run.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

std::string publish() {
  return (test::build_dir() / "tools" / "kvl-publish").string();
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class KvlPublish : public testing::Test {
 protected:
  void SetUp() override {
    auto made = test::run({publish(), "keygen", secret()});
    ASSERT_EQ(made.status, 0) << made.err;
    key_text = trimmed(made.out);
    // A real archive made by a real tool.
    test::write_file(dir / "game" / "Kestrine Vell.app" / "Contents" / "Info.plist",
                     std::string(5000, 'p'));
    test::write_file(dir / "game" / "data.bin", std::string(3'000'000, 'd'));
    auto zipped = test::run(
        {"sh", "-c",
         "cd " + test::shell_quote(dir / "game") + " && zip -qr ../ZizarovoDevi-Game.zip ."});
    ASSERT_EQ(zipped.status, 0) << zipped.err;
  }
  std::string secret() const { return dir / "secret.key"; }
  std::string archive() const { return dir / "ZizarovoDevi-Game.zip"; }

  test::TempDir dir;
  std::string key_text;
};

TEST_F(KvlPublish, KeygenWritesAnOwnerOnlySecretAndPrintsTheKeyText) {
  EXPECT_TRUE(release::load_release_key(key_text)) << key_text;
  EXPECT_EQ(key_text.size(), 64u);
  struct stat info {};
  ASSERT_EQ(::stat(secret().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = test::run({publish(), "keygen", secret()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(trimmed(test::read_file(secret())).size(), 64u);
}

TEST_F(KvlPublish, ManifestThenVerifyRoundTripsARealZip) {
  auto made =
      test::run({publish(), "manifest", "--secret", secret(), "--platform", "macos-arm64",
                 "--version", "1503", "--unpacked", "3005000", "--block-size", "65536", archive()});
  ASSERT_EQ(made.status, 0) << made.err;
  test::write_file(dir / "macos-arm64.json", made.out);
  auto key = release::load_release_key(key_text);
  auto release = release::verified(trimmed(made.out), *key, "macos-arm64");
  ASSERT_TRUE(release) << release.error().describe();
  EXPECT_EQ(release->archive, "ZizarovoDevi-Game.zip");
  EXPECT_EQ(release->size, fs::file_size(archive()));
  EXPECT_EQ(release->chunks.size(), (release->size + 65535) / 65536);
  EXPECT_EQ(release->hash, release::hash(test::read_file(archive())));

  auto checked = test::run({publish(), "verify", "--key", key_text, "--platform", "macos-arm64",
                            (dir / "macos-arm64.json").string()});
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_EQ(checked.out, made.out);
}

TEST_F(KvlPublish, RefusesWhatTheLauncherWouldRefuseWithItsNotice) {
  struct Case {
    std::vector<std::string> extra;
    std::string en;
  };
  for (const Case& c : {Case{{"--version", "0", "--unpacked", "1"}, "Invalid build number"},
                        Case{{"--version", "1", "--unpacked", "0"}, "Invalid block list"},
                        Case{{"--version", "1", "--unpacked", "1", "--name", "game.zip"},
                             "Invalid archive name"}}) {
    std::vector<std::string> argv{publish(), "manifest",   "--secret",
                                  secret(),  "--platform", "macos-arm64"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(archive());
    auto made = test::run(argv);
    EXPECT_EQ(made.status, 1) << c.en;
    EXPECT_NE(made.err.find("\"en\":\"" + c.en + "\""), std::string::npos) << made.err;
    EXPECT_TRUE(made.out.empty());
  }
}

TEST_F(KvlPublish, VerifyPrintsTheNoticeOfABadManifest) {
  test::write_file(dir / "bad.json", "{\"release\":1}");
  auto checked = test::run({publish(), "verify", "--key", key_text, "--platform", "macos-arm64",
                            (dir / "bad.json").string()});
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(trimmed(checked.err), R"({"en":"Invalid update manifest","ru":"Неверный манифест"})");
}

TEST_F(KvlPublish, UsageErrorsExitTwo) {
  for (std::vector<std::string> argv :
       {std::vector<std::string>{},
        {"frobnicate"},
        {"keygen"},
        {"manifest", archive()},
        {"manifest", "--secret", secret(), "--platform", "p", "--version", "x", "--unpacked", "1",
         archive()},
        {"manifest", "--secret", secret(), "--platform", "p", "--version", "1", "--unpacked", "1",
         "--block-size", "4194305", archive()},
        {"verify", "--key", key_text, "--bogus", "1", "m"}}) {
    argv.insert(argv.begin(), publish());
    EXPECT_EQ(test::run(argv).status, 2) << argv.size();
  }
}

}  // namespace
}  // namespace kv
