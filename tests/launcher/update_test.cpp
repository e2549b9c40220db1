// The receipts' life cycle: every situation of the self-update step, the confirmation
// and the startup redirect, with launcher builds published by kvl-publish, served by
// the HTTPS fault server and started for real (their executables record each start).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "download/source.hpp"
#include "launcher/launcher_builds.hpp"
#include "launcher/redirect.hpp"
#include "launcher/update_step.hpp"
#include "launcher/updater.hpp"
#include "platform/folders.hpp"
#include "servers/fault_server.hpp"
#include "support/listing.hpp"
#include "support/temp_dir.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;
using test::Fault;

constexpr std::uint64_t kRunning = 100;

class SelfUpdate : public testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(site());
    config.download_base = server.base();
    config.extra_ca_file = server.ca_file().string();
  }

  fs::path site() const { return dir / "site"; }
  fs::path config_dir() const { return dir / "config"; }
  fs::path root() const {
    return platform::DataFolder::in_config_folder(config, config_dir()).value().launcher();
  }
  fs::path settings() const { return root().parent_path() / "folder.json"; }
  fs::path record() const { return dir / "started"; }

  // Build `build` as published; `variant` changes its content (and so its hash).
  test::PublishedLauncher build(std::uint64_t build, int variant = 0, bool executable = true) {
    fs::path work = dir / ("work-" + std::to_string(build) + "-" + std::to_string(variant));
    std::string script = test::launcher_script(build, signer.key_text(), record()) + "# " +
                         std::to_string(variant) + "\n";
    auto bundle = test::make_launcher_bundle(work / "tree", script);
    if (!executable)
      fs::permissions(work / "tree" / kExecutable, fs::perms::owner_read | fs::perms::owner_write);
    return test::publish_launcher(signer, bundle, build, work / "out");
  }

  void offer(const test::PublishedLauncher& published) {
    fs::copy_file(published.package, site() / published.package.filename(),
                  fs::copy_options::overwrite_existing);
    test::write_file(site() / "launcher-macos-arm64.json", published.document);
  }

  Updater updater(std::uint64_t version = kRunning) {
    Updater made = Updater::make(config, root(), key);
    made.version = version;
    return made;
  }

  // Puts the build in its folder, as a completed staging leaves it, and names it in `receipt`.
  fs::path install(const test::PublishedLauncher& published, std::string_view receipt) {
    fs::path folder = updater().folder(published.manifest);
    test::install_build(published, folder);
    test::write_file(root() / receipt, published.document);
    return folder / kExecutable;
  }

  Result<std::optional<fs::path>> step(bool manual = false,
                                       std::optional<fs::path> running = std::nullopt,
                                       std::uint64_t version = kRunning) {
    Config run_config = config;
    run_config.launcher_build = version;
    auto source = download::Source::configured(run_config);
    EXPECT_TRUE(source) << source.error().describe();
    StepRequest request{
        .manual = manual,
        .source = *source,
        .key = key,
        .settings = settings(),
        .on_progress = [&](std::uint64_t done,
                           std::uint64_t total) { progress.emplace_back(done, total); },
        .on_confirmed = [&] { ++confirmations; }};
    return self_update(run_config, request, running.value_or(dir / "elsewhere"));
  }

  std::string failure(Result<std::optional<fs::path>> outcome) {
    return outcome ? "no failure" : outcome.error().message();
  }

  bool fetched(const std::string& path) const { return !server.requests_for(path).empty(); }

  // The launcher's staging folders (".tmp…") in the launcher folder.
  std::vector<std::string> staging_folders() const {
    return test::names_starting_with(root(), ".tmp");
  }

  test::TempDir dir;
  test::Signer signer;
  release::Key key = signer.key();
  Config config = test::launcher_config(kRunning);
  test::FaultServer server{dir / "site"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  int confirmations = 0;  // runs that told they had just confirmed themselves
};

TEST_F(SelfUpdate, NoReceiptsAndANewerBuildStagesRecordsPendingAndStartsIt) {
  auto offered = build(101);
  offer(offered);
  auto started = step();
  ASSERT_TRUE(started) << started.error().describe();
  fs::path folder = updater().folder(offered.manifest);
  ASSERT_TRUE(*started);
  EXPECT_EQ(**started, folder / kExecutable);
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), offered.document);
  EXPECT_FALSE(fs::exists(root() / kCurrentReceipt));
  EXPECT_TRUE(fs::exists(folder / kPackageFile));
  EXPECT_TRUE(staging_folders().empty());
  // Started in its own Contents/MacOS, with no arguments.
  EXPECT_EQ(test::wait_for_record(record()),
            (folder / kBundle / "Contents" / "MacOS").string() + " 0\n");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::pair(std::uint64_t{0}, offered.manifest.size));
  EXPECT_EQ(progress.back(), std::pair(offered.manifest.size, offered.manifest.size));
}

// A package smaller than a game's block still shows its download in steps, so the page's
// bar moves while it comes (with one block, it stood at 0% until the package was whole).
TEST_F(SelfUpdate, ThePackageDownloadReportsItsProgressInSteps) {
  fs::path work = dir / "large";
  auto bundle = test::make_launcher_bundle(work / "tree",
                                           test::launcher_script(101, signer.key_text(), record()));
  std::string filler(600'000, '\0');
  std::mt19937 random(7);  // incompressible, so the package is about as large
  for (char& c : filler) c = static_cast<char>(random());
  test::write_file(bundle / "Contents" / "Resources" / "filler.bin", filler);
  auto offered = test::publish_launcher(signer, bundle, 101, work / "out");
  offer(offered);
  ASSERT_TRUE(step().value());
  const std::uint64_t size = offered.manifest.size;
  ASSERT_GT(size, 600'000u);
  std::vector<std::uint64_t> between;
  for (auto [done, total] : progress) {
    EXPECT_EQ(total, size);
    if (done > 0 && done < size) between.push_back(done);
  }
  EXPECT_GE(between.size(), 5u) << "steps before the whole package";
  EXPECT_TRUE(std::ranges::is_sorted(between));
  EXPECT_EQ(progress.back().first, size);
  EXPECT_NE(test::wait_for_record(record()), "") << "the new build started";
}

TEST_F(SelfUpdate, NothingNewerMeansNothingToDo) {
  EXPECT_EQ(step().value(), std::nullopt) << "no launcher manifest offered";
  auto same = build(kRunning);
  offer(same);
  EXPECT_EQ(step().value(), std::nullopt);
  EXPECT_FALSE(fetched("/" + same.package.filename().string()));
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
  EXPECT_EQ(confirmations, 0) << "no new launcher build to tell of";
}

TEST_F(SelfUpdate, ALocalSourceSkipsTheStep) {
  config.local_release_folder = site().string();
  offer(build(101));
  EXPECT_EQ(step().value(), std::nullopt);
  EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SelfUpdate, ThePendingBuildConfirmsItselfAtItsFirstCheck) {
  auto older = build(100);
  auto newer = build(101);
  install(older, kCurrentReceipt);
  fs::path running = install(newer, kPendingReceipt);
  offer(build(102));  // a run that confirms does not look further
  EXPECT_EQ(step(false, running, 101).value(), std::nullopt);
  EXPECT_EQ(confirmations, 1) << "the run tells that a new launcher build now runs";
  EXPECT_EQ(test::read_file(root() / kCurrentReceipt), newer.document);
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
  EXPECT_FALSE(fs::exists(updater().folder(older.manifest)))
      << "the older current build is removed";
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fetched("/launcher-macos-arm64.json"));
}

TEST_F(SelfUpdate, ConfirmingTheSameBuildNumberKeepsItsFolder) {
  auto same = build(101);
  install(same, kCurrentReceipt);
  fs::path running = install(same, kPendingReceipt);
  auto confirmed = updater(101).confirm(running);
  ASSERT_TRUE(confirmed) << confirmed.error().describe();
  EXPECT_TRUE(*confirmed);
  EXPECT_TRUE(fs::exists(running));
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
}

TEST_F(SelfUpdate, ConfirmationNeverDowngrades) {
  auto pending = build(101);
  auto current = build(102);
  test::write_file(root() / kCurrentReceipt, current.document);
  fs::path running = install(pending, kPendingReceipt);
  auto confirmed = updater(101).confirm(running);
  ASSERT_FALSE(confirmed);
  EXPECT_EQ(confirmed.error().message(), "Launcher downgrade");
  EXPECT_EQ(test::read_file(root() / kCurrentReceipt), current.document);
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), pending.document);
}

TEST_F(SelfUpdate, OnlyThePendingBuildItselfConfirms) {
  auto pending = build(101);
  fs::path running = install(pending, kPendingReceipt);
  EXPECT_FALSE(updater(100).confirm(running).value()) << "another build number runs";
  EXPECT_FALSE(updater(101).confirm(dir / "elsewhere" / "kestrine-vell-launcher").has_value())
      << "the running path cannot be resolved";
  fs::create_directories(dir / "copy");
  fs::copy_file(running, dir / "copy" / "kestrine-vell-launcher");
  EXPECT_FALSE(updater(101).confirm(dir / "copy" / "kestrine-vell-launcher").value())
      << "a copy elsewhere";
  fs::create_symlink(running, dir / "link");
  EXPECT_TRUE(updater(101).confirm(dir / "link").value()) << "a link to it is the same program";
}

TEST_F(SelfUpdate, APendingBuildWhoseFolderIsGoneFailsEveryStep) {
  auto pending = build(kRunning);
  fs::path running = install(pending, kPendingReceipt);
  fs::remove_all(updater().folder(pending.manifest));
  offer(build(101));
  for (int attempt = 0; attempt < 2; ++attempt) EXPECT_FALSE(step(false, running));
  EXPECT_FALSE(fetched("/launcher-macos-arm64.json"));
}

TEST_F(SelfUpdate, APendingBuildOfferedAgainIsRetriedOnlyByAManualCheck) {
  auto offered = build(101);
  install(offered, kPendingReceipt);  // started once, never confirmed
  offer(offered);
  EXPECT_EQ(failure(step()), "Previous launcher restart failed");
  EXPECT_FALSE(fetched("/" + offered.package.filename().string()));
  EXPECT_FALSE(fs::exists(record()));

  auto manual = step(true);
  ASSERT_TRUE(manual) << manual.error().describe();
  EXPECT_TRUE(*manual);
  EXPECT_NE(test::wait_for_record(record()), "");
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), offered.document);
}

TEST_F(SelfUpdate, ANewerOfferSupersedesThePendingBuild) {
  auto pending = build(101);
  install(pending, kPendingReceipt);
  auto newer = build(102);
  offer(newer);
  ASSERT_TRUE(step().value());
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), newer.document);
  EXPECT_TRUE(fs::exists(updater().folder(pending.manifest))) << "left behind, unnamed";
  EXPECT_TRUE(fs::exists(updater().folder(newer.manifest)));
}

TEST_F(SelfUpdate, RefusesDowngradesAndConflictsWithTheCurrentBuild) {
  auto current = build(103);
  test::write_file(root() / kCurrentReceipt, current.document);
  offer(build(102));
  EXPECT_EQ(failure(step()), "Launcher downgrade or version conflict");
  offer(build(103, 1));
  EXPECT_EQ(failure(step()), "Launcher downgrade or version conflict")
      << "same number, other content";
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));

  offer(current);  // the recorded build itself is installed again
  EXPECT_TRUE(step().value());
}

TEST_F(SelfUpdate, ABuildFolderLeftFromAnEarlierAttemptIsReplaced) {
  auto offered = build(101);
  fs::path folder = updater().folder(offered.manifest);
  test::write_file(folder / "leftover", "x");
  offer(offered);
  ASSERT_TRUE(step().value());
  EXPECT_FALSE(fs::exists(folder / "leftover"));
  EXPECT_TRUE(fs::exists(folder / kExecutable));
}

TEST_F(SelfUpdate, AFailedDownloadLeavesNothingBehind) {
  auto offered = build(101);
  offer(offered);
  server.set_fault("/" + offered.package.filename().string(), Fault::of(Fault::Kind::corrupt, 10));
  EXPECT_FALSE(step());
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_FALSE(fs::exists(updater().folder(offered.manifest)));
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
  EXPECT_FALSE(fs::exists(root() / kCurrentReceipt));
}

TEST_F(SelfUpdate, AFailedValidationLeavesNothingBehind) {
  config.codesign_tool = "false";
  offer(build(101));
  EXPECT_EQ(failure(step()), "Invalid launcher app signature");
  EXPECT_TRUE(staging_folders().empty());
  EXPECT_FALSE(fs::exists(root() / kPendingReceipt));
}

TEST_F(SelfUpdate, AFailedStartKeepsTheBuildAndItsPendingReceipt) {
  auto offered = build(101, 0, /*executable=*/false);
  offer(offered);
  EXPECT_FALSE(step());
  EXPECT_EQ(test::read_file(root() / kPendingReceipt), offered.document);
  EXPECT_TRUE(fs::exists(updater().folder(offered.manifest) / kExecutable));
}

class Redirect : public SelfUpdate {
 public:
  // The running launcher, which must exist to be compared.
  fs::path self() {
    if (!fs::exists(dir / "self")) test::write_file(dir / "self", "");
    return dir / "self";
  }
  std::optional<fs::path> target(const fs::path& running) {
    return redirect_target(config, key, config_dir(), running);
  }
};

TEST_F(Redirect, NoReceiptsNoRedirect) {
  EXPECT_EQ(target(self()), std::nullopt);
}

TEST_F(Redirect, ANewerValidatedCurrentBuildIsTheTarget) {
  fs::path executable = install(build(101), kCurrentReceipt);
  EXPECT_EQ(target(self()), fs::canonical(executable));
}

TEST_F(Redirect, TheRunningBuildOrAnOlderOneIsNoTarget) {
  install(build(kRunning), kCurrentReceipt);
  EXPECT_EQ(target(self()), std::nullopt);
  fs::remove(root() / kCurrentReceipt);
  install(build(99), kCurrentReceipt);
  EXPECT_EQ(target(self()), std::nullopt);
}

TEST_F(Redirect, ADamagedBuildFolderIsNoTarget) {
  auto current = build(101);
  fs::path executable = install(current, kCurrentReceipt);
  test::write_file(executable.parent_path() / "extra", "x");
  EXPECT_EQ(target(self()), std::nullopt);
}

TEST_F(Redirect, StartedFromTheTargetItselfIsNoTarget) {
  fs::path executable = install(build(101), kCurrentReceipt);
  fs::create_symlink(executable, dir / "link");
  EXPECT_EQ(target(dir / "link"), std::nullopt);
}

TEST_F(Redirect, AnUnresolvableRunningPathIsNoTarget) {
  install(build(101), kCurrentReceipt);
  EXPECT_EQ(target(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace kv::launcher
