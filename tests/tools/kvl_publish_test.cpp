// The operator's kvl-publish, run as a program on real bundles and real archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "fixtures/archives.hpp"
#include "fixtures/bundles.hpp"
#include "release/verify.hpp"
#include "support/hostile_files.hpp"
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

// One line on standard error, as every failure of the tool prints.
void expect_one_line(const test::Ran& ran, const std::string& holds) {
  EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  EXPECT_NE(ran.err.find(holds), std::string::npos) << ran.err;
}

class KvlPublish : public testing::Test {
 protected:
  void SetUp() override {
    auto made = test::run({publish(), "keygen", secret()});
    ASSERT_EQ(made.status, 0) << made.err;
    auto at = made.out.find("public key: ");
    ASSERT_NE(at, std::string::npos) << made.out;
    key_text = made.out.substr(at + 12, 64);
    // A real game zipped by a real tool.
    bundle = fixtures::make_bundle(dir / "game");
    test::write_file(bundle / "Contents" / "Resources" / "data.bin", std::string(3'000'000, 'd'));
    unpacked = fixtures::zip_folder(dir / "game", archive(), fixtures::Tool::info_zip);
  }
  std::string secret() const { return dir / "secret.key"; }
  std::string archive() const { return dir / "ZizarovoDevi-Game.zip"; }
  std::string site() const { return dir / "site"; }
  test::Ran release(const std::string& source, std::uint64_t version) {
    return test::run({publish(), "release", "--secret", secret(), "--version",
                      std::to_string(version), source, site()});
  }

  test::TempDir dir;
  std::string key_text;
  fs::path bundle;
  std::uint64_t unpacked = 0;
};

TEST_F(KvlPublish, KeygenWritesAnOwnerOnlySecretAndSaysWhatItPrinted) {
  EXPECT_TRUE(release::load_release_key(key_text)) << key_text;
  struct stat info {};
  ASSERT_EQ(::stat(secret().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto again = test::run({publish(), "keygen", secret()});
  EXPECT_EQ(again.status, 1);
  expect_one_line(again, secret());
  EXPECT_EQ(trimmed(test::read_file(secret())).size(), 64u);
  auto fresh = test::run({publish(), "keygen", dir / "other.key"});
  EXPECT_NE(fresh.out.find(", compile it in as KV_RELEASE_KEY\n"), std::string::npos);
  EXPECT_NE(fresh.out.find("secret key: written to " + (dir / "other.key").string()),
            std::string::npos)
      << fresh.out;
}

TEST_F(KvlPublish, ManifestOfAReadyZipVerifiesWithFixedOrContentDefinedBlocks) {
  for (std::vector<std::string> blocks :
       {std::vector<std::string>{"--block-size", "65536"}, std::vector<std::string>{}}) {
    std::vector<std::string> argv{publish(), "manifest", "--secret", secret(), "--version", "1503"};
    argv.insert(argv.end(), blocks.begin(), blocks.end());
    argv.push_back(archive());  // --unpacked worked out from the archive
    auto made = test::run(argv);
    ASSERT_EQ(made.status, 0) << made.err;
    test::write_file(dir / "macos-arm64.json", made.out);
    auto release =
        release::verified(trimmed(made.out), *release::load_release_key(key_text), "macos-arm64");
    ASSERT_TRUE(release) << release.error().describe();
    EXPECT_EQ(release->archive, "ZizarovoDevi-Game.zip");
    EXPECT_EQ(release->size, fs::file_size(archive()));
    EXPECT_EQ(release->unpacked, unpacked);
    EXPECT_EQ(release->hash, release::hash(test::read_file(archive())));
    if (!blocks.empty()) {
      EXPECT_EQ(release->chunks.size(), (release->size + 65535) / 65536);
    }

    auto checked = test::run({publish(), "verify", "--key", key_text, "--platform", "macos-arm64",
                              (dir / "macos-arm64.json").string()});
    EXPECT_EQ(checked.status, 0) << checked.err;
    EXPECT_EQ(checked.out, made.out);
  }
}

TEST_F(KvlPublish, ReleaseFromTheFolderPublishesAVerifiedArchiveThatARepackLeavesAlone) {
  auto first = release(bundle, 7);
  ASSERT_EQ(first.status, 0) << first.err;
  auto document = test::read_file(fs::path(site()) / "macos-arm64.json");
  auto seven = release::verified(document, *release::load_release_key(key_text), "macos-arm64");
  ASSERT_TRUE(seven) << seven.error().describe();
  EXPECT_EQ(seven->archive, "ZizarovoDevi-7.zip");
  EXPECT_EQ(seven->unpacked, fixtures::unpacked_size(dir / "game"));
  std::string bytes = test::read_file(fs::path(site()) / seven->archive);
  EXPECT_EQ(seven->hash, release::hash(bytes));
  test::write_file(dir / "7.json", document);

  // The build writes every file afresh: new time stamps, same content, same bytes.
  fs::rename(dir / "game", dir / "old");
  bundle = fixtures::make_bundle(dir / "game");
  test::write_file(bundle / "Contents" / "Resources" / "data.bin", std::string(3'000'000, 'd'));
  auto second = release(bundle, 8);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("fetches 0 blocks"), std::string::npos) << second.out;
  EXPECT_EQ(test::read_file(fs::path(site()) / "ZizarovoDevi-8.zip"), bytes);

  auto plan = test::run({publish(), "plan", "--key", key_text, "--json", dir / "7.json",
                         fs::path(site()) / "macos-arm64.json"});
  ASSERT_EQ(plan.status, 0) << plan.err;
  auto cost = nlohmann::json::parse(plan.out);
  EXPECT_EQ(cost["from"], 7);
  EXPECT_EQ(cost["to"], 8);
  EXPECT_EQ(cost["fetched_bytes"], 0);
  EXPECT_EQ(cost["requests"], 0);
  EXPECT_EQ(cost["reused_bytes"], bytes.size());

  // Going back, or reusing a number for other content, would strand launchers.
  auto older = release(bundle, 6);
  EXPECT_EQ(older.status, 1);
  expect_one_line(older, "already offers build 8");
}

TEST_F(KvlPublish, ReleaseSignsPatchNotesAndRefusesNotesNoLauncherWouldShow) {
  const std::string notes =
      R"({"en":"New map.\nFaster start.","ru":"Новая карта.\nБыстрый старт."})";
  test::write_file(dir / "notes.json", notes);
  auto published = test::run({publish(), "release", "--secret", secret(), "--version", "7",
                              "--notes", dir / "notes.json", bundle, site()});
  ASSERT_EQ(published.status, 0) << published.err;
  auto document = test::read_file(fs::path(site()) / "macos-arm64.json");
  auto read =
      release::verified_document(document, *release::load_release_key(key_text), "macos-arm64");
  ASSERT_TRUE(read) << read.error().describe();
  ASSERT_TRUE(read->release.notes);
  EXPECT_EQ(read->release.notes->en, "New map.\nFaster start.");
  EXPECT_EQ(read->release.notes->ru, "Новая карта.\nБыстрый старт.");

  for (const auto& [bad, sentence] : std::vector<std::pair<std::string, std::string>>{
           {R"({"en":"only English"})", "exactly two texts"},
           {R"({"en":"a","ru":"b","de":"c"})", "exactly two texts"},
           {R"(["a","b"])", "exactly two texts"},
           {R"({"en":"a\u0007","ru":"b"})", "control characters"},
           {"{\"en\":\"" + std::string(16'385, 'a') + "\",\"ru\":\"b\"}", "16384 bytes"}}) {
    test::write_file(dir / "bad.json", bad);
    auto refused = test::run({publish(), "release", "--secret", secret(), "--version", "8",
                              "--notes", dir / "bad.json", bundle, site()});
    EXPECT_EQ(refused.status, 1) << bad.substr(0, 40);
    expect_one_line(refused, sentence);
    EXPECT_FALSE(fs::exists(fs::path(site()) / "ZizarovoDevi-8.zip")) << bad.substr(0, 40);
  }
}

TEST_F(KvlPublish, ReleaseRefusesWhatEveryLauncherWouldRefuseInOneSentence) {
  struct Case {
    std::string what;
    std::function<std::string()> source;  // makes it, returns its path
    std::string sentence;
    std::string misleading = {};  // what the refusal must not say instead
  };
  auto game = [&](const std::string& name, fixtures::BundleSpec spec = {}) {
    return fixtures::make_bundle(dir / name, spec);
  };
  auto without_execute_bits = [&](const std::string& name, const fs::path& file) {
    auto app = game(name);
    fs::permissions(app / file, fs::perms::owner_read | fs::perms::owner_write);
    return app;
  };
  const fs::path macos = fs::path("Contents") / "MacOS";
  for (const auto& c : std::vector<Case>{
           {"data descriptors",
            [&] {
              game("bsdtar");
              fixtures::zip_folder(dir / "bsdtar", dir / "bsdtar.zip", fixtures::Tool::bsdtar);
              return (dir / "bsdtar.zip").string();
            },
            "data descriptor"},
           {"a bad name",
            [&] {
              auto app = game("named");
              test::write_file(app / "Contents" / "Resources" / "a\\b", "x");
              return app.string();
            },
            "Invalid path in ZIP"},
           {"a link leading out",
            [&] {
              auto app = game("linked");
              fs::create_directory_symlink("../../../../..", app / "Contents" / "escape");
              return app.string();
            },
            "Invalid path in ZIP"},
           {"names one file where the game runs",
            [&] {
              auto app = game("cased");
              test::write_file(app / "Contents" / "Resources" / "Readme.txt", "1");
              test::write_file(app / "Contents" / "Resources" / "README.txt", "2");
              return app.string();
            },
            "Invalid path in ZIP"},
           {"composed and decomposed spellings",
            [&] {
              auto app = game("spelled");
              test::write_file(app / "Contents" / "Resources" / "caf\u00e9", "1");
              test::write_file(app / "Contents" / "Resources" / "cafe\u0301", "2");
              return app.string();
            },
            "Invalid path in ZIP"},
           {"no uebridge",
            [&] { return game("bridgeless", {.bridge = fixtures::Bridge::none}).string(); },
            "Incomplete game package: Executable uebridge not found"},
           {"no property list",
            [&] {
              auto app = game("plistless");
              fs::remove(app / "Contents" / "Info.plist");
              return app.string();
            },
            "open Kestrine Vell.app/Contents/Info.plist: No such file or directory. A startable "
            "game is a folder named \"Kestrine Vell.app\" holding Contents/Info.plist"},
           {"another name", [&] { return game("renamed", {.name = "Game.app"}).string(); },
            "Incomplete game package: Game app or uebridge not found. A startable game is a "
            "folder named \"Kestrine Vell.app\""},
           {"an executable without execute permission",
            [&] { return without_execute_bits("plain", macos / "KestrineVell").string(); },
            "Kestrine Vell.app/Contents/MacOS/KestrineVell is not executable", "not found"},
           {"a bridge without execute permission",
            [&] { return without_execute_bits("bridged", macos / "uebridge").string(); },
            "Kestrine Vell.app/Contents/MacOS/uebridge is not executable", "not found"},
           {"a ready ZIP whose executable has no execute permission",
            [&] {
              without_execute_bits("zipped", macos / "KestrineVell");
              fixtures::zip_folder(dir / "zipped", dir / "zipped.zip", fixtures::Tool::info_zip);
              return (dir / "zipped.zip").string();
            },
            "Kestrine Vell.app/Contents/MacOS/KestrineVell is not executable", "not found"},
       }) {
    // A first release into a folder that is not there yet: a refusal leaves none behind.
    auto refused = release(c.source(), 9);
    EXPECT_EQ(refused.status, 1) << c.what;
    expect_one_line(refused, "kvl-publish release: refused: ");
    expect_one_line(refused, c.sentence);
    if (!c.misleading.empty()) {
      EXPECT_EQ(refused.err.find(c.misleading), std::string::npos) << refused.err;
    }
    EXPECT_EQ(refused.err.find(".kvl-publish-"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(site())) << c.what;
  }
}

TEST_F(KvlPublish, ManifestRefusesAWrongUnpackedSizeAndWhatTheLauncherWouldRefuse) {
  struct Case {
    std::vector<std::string> extra;
    std::string sentence;
  };
  for (const Case& c :
       {Case{{"--version", "1", "--unpacked", std::to_string(unpacked - 1)}, "Incorrect ZIP size"},
        Case{{"--version", "1", "--name", "game.zip"}, "starts with \"ZizarovoDevi-\""},
        Case{{"--version", "0"}, "Invalid build number"}}) {
    std::vector<std::string> argv{publish(), "manifest", "--secret", secret()};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    argv.push_back(archive());
    auto made = test::run(argv);
    EXPECT_EQ(made.status, 1) << c.sentence;
    expect_one_line(made, c.sentence);
    EXPECT_TRUE(made.out.empty());
  }
  auto incomplete = dir / "ZizarovoDevi-Empty.zip";
  test::write_file(dir / "empty" / "readme.txt", "no game here");
  fixtures::zip_folder(dir / "empty", incomplete, fixtures::Tool::info_zip);
  auto made =
      test::run({publish(), "manifest", "--secret", secret(), "--version", "1", incomplete});
  EXPECT_EQ(made.status, 1);
  expect_one_line(made, "Incomplete game package");
}

TEST_F(KvlPublish, VerifyTellsWhyAManifestIsBadInOneLine) {
  test::write_file(dir / "bad.json", "{\"release\":1}");
  auto checked = test::run({publish(), "verify", "--key", key_text, (dir / "bad.json").string()});
  EXPECT_EQ(checked.status, 1);
  expect_one_line(checked, "Invalid update manifest");
  EXPECT_EQ(checked.err.find("{\"en\""), std::string::npos) << checked.err;
}

TEST_F(KvlPublish, HelpDescribesEveryCommandAndOption) {
  auto overview = test::run({publish(), "--help"});
  EXPECT_EQ(overview.status, 0);
  for (std::string command :
       {"keygen", "release", "manifest", "plan", "verify", "seal", "launcher-package"}) {
    EXPECT_NE(overview.out.find("  " + command + " "), std::string::npos) << command;
    auto help = test::run({publish(), command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(help.out.starts_with("usage: kvl-publish " + command)) << help.out;
  }
  auto release_help = test::run({publish(), "release", "--help"}).out;
  for (std::string option : {"--secret", "--version", "--name", "--block-size", "SOURCE",
                             "OUTPUT_FOLDER", "ZizarovoDevi-", "higher"})
    EXPECT_NE(release_help.find(option), std::string::npos) << option;
}

TEST_F(KvlPublish, UsageErrorsExitTwoWithOneLine) {
  for (std::vector<std::string> argv :
       {std::vector<std::string>{},
        {"frobnicate"},
        {"keygen"},
        {"manifest", archive()},
        {"manifest", "--secret", secret(), "--version", "x", archive()},
        {"manifest", "--secret", secret(), "--version", "1", "--platform", "p", archive()},
        {"manifest", "--secret", secret(), "--version", "1", "--block-size", "4194305", archive()},
        {"release", "--secret", secret(), "--version", "1", archive()},
        {"plan", "--key", key_text, "one.json"},
        {"verify", "--key", key_text, "--bogus", "1", "m"}}) {
    argv.insert(argv.begin(), publish());
    auto ran = test::run(argv);
    EXPECT_EQ(ran.status, 2) << argv.size();
    expect_one_line(ran, "--help tells more");
  }
}

// Every file the operator names, whatever stands there: each run ends within a
// generous limit (the test kills it there and fails), exits 1 and says in one line
// what is wrong with the file, never hangs and never aborts.
class KvlPublishHostile : public KvlPublish,
                          public testing::WithParamInterface<test::HostileFile> {};

TEST_P(KvlPublishHostile, EveryInputIsRefusedInOneLineNamingIt) {
  struct Input {
    const char* name;
    std::function<std::vector<std::string>(const std::string& file)> argv;
  };
  const Input inputs[] = {
      {"verify",
       [&](auto& f) {
         return std::vector<std::string>{"verify", "--key", key_text, f};
       }},
      {"plan",
       [&](auto& f) {
         return std::vector<std::string>{"plan", "--key", key_text, f, dir / "new.json"};
       }},
      {"release --notes",
       [&](auto& f) {
         return std::vector<std::string>{"release", "--secret", secret(), "--version", "3",
                                         "--notes", f,          bundle,   site()};
       }},
      {"release --secret",
       [&](auto& f) {
         return std::vector<std::string>{"release", "--secret", f,     "--version",
                                         "3",       bundle,     site()};
       }},
      {"manifest",
       [&](auto& f) {
         return std::vector<std::string>{
             "manifest", "--secret", secret(), "--version", "3", "--name", "ZizarovoDevi-3.zip", f};
       }},
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.name);
    std::string file = dir / ("hostile-" + std::to_string(&input - inputs));
    test::plant(GetParam().kind, file, release::kMaxDocument);
    auto argv = input.argv(file);
    argv.insert(argv.begin(), publish());
    auto ran = test::run_within(std::chrono::seconds(120), argv);
    EXPECT_FALSE(ran.hung) << "killed at its limit";
    EXPECT_EQ(ran.status, 1) << ran.err;
    expect_one_line(ran, file);
  }
  EXPECT_FALSE(fs::exists(site())) << "nothing was published";
}

INSTANTIATE_TEST_SUITE_P(Files, KvlPublishHostile, testing::ValuesIn(test::hostile_files()),
                         test::hostile_name);

}  // namespace
}  // namespace kv
