// The transfer against every way a server or a connection can misbehave, through the
// real synchronize pipeline (sync_game) with short client limits: what the player is
// told, what "download.partial" keeps (verified blocks only), and that the next run
// against a healthy server completes the install. Each case prints one row of the
// matrix (lines starting "MATRIX|"; tests/harness/fault_matrix.sh prints the table).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "base/messages.hpp"
#include "download/fixture.hpp"
#include "fixtures/game_release.hpp"
#include "harness/game_site.hpp"
#include "main/pipeline.hpp"
#include "servers/fault_server.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using test::Fault;
using Kind = Fault::Kind;

constexpr const char* kArchive = "/ZizarovoDevi-Game.zip";
constexpr const char* kManifest = "/macos-arm64.json";

// One row of the matrix. Both block counts are in units of kBlock, so a row stays valid whatever
// size a block has, as long as the archive is long enough for the offsets named in the faults.
struct Case {
  const char* name;  // the row's label and the test's name
  const char* path;  // where the fault sits
  Fault fault;
  std::uint64_t resumed;       // whole blocks in "download.partial" before the run
  std::optional<Text> notice;  // what the player is told; nothing: the first run installs
  // Compared only when a notice is set; rows without one leave 0 here, and the test then checks
  // just that the partial file is gone at the end.
  std::uint64_t kept;          // whole blocks in "download.partial" afterwards
};

// A cut in the middle of a block loses that block: dropping at 5 * kBlock + 100 leaves five
// blocks, and the 100 bytes of the sixth are not kept. A flipped bit at 6 * kBlock + 7 spoils the
// seventh block, so six stay. A whole-file answer is accepted for a fresh download, where it
// starts at the wanted byte 0, but refused after three resumed blocks, where the wanted bytes
// start at 3 * kBlock.
const Case kCases[] = {
    {"ConnectionClosedMidBlock", kArchive, Fault::of(Kind::drop, 5 * kBlock + 100), 0,
     msg::download_interrupted, 5},
    {"BodyCutAtABlockBoundary", kArchive, Fault::of(Kind::drop, 4 * kBlock), 0,
     msg::download_interrupted, 4},
    {"StallAfterTheHead", kArchive, Fault::of(Kind::stall, 0), 0, msg::download_interrupted, 0},
    {"StallMidBlock", kArchive, Fault::of(Kind::stall, 3 * kBlock + kBlock / 2), 0,
     msg::download_interrupted, 3},
    {"NoResponseHead", kArchive, Fault::of(Kind::no_head), 0, msg::cannot_download, 0},
    {"WrongContentRange", kArchive, Fault::of(Kind::other_range), 0, msg::wrong_range, 0},
    {"WrongContentRangeTotal", kArchive, Fault::of(Kind::wrong_total), 0, msg::wrong_range, 0},
    {"WholeFileForAResumedRange", kArchive, Fault::of(Kind::whole_file), 3, msg::wrong_range, 3},
    {"WholeFileForAFreshDownload", kArchive, Fault::of(Kind::whole_file), 0, std::nullopt, 0},
    {"RedirectForTheArchive", kArchive, Fault::of(Kind::redirect), 0, msg::wrong_range, 0},
    {"ServerErrorForTheArchive", kArchive, Fault::with_status(503), 2, msg::cannot_download, 2},
    {"FlippedBitInABlock", kArchive, Fault::of(Kind::corrupt, 6 * kBlock + 7), 0,
     msg::block_verification_failed, 6},
    {"FlippedBitInAResumedRun", kArchive, Fault::of(Kind::corrupt, 7), 2,
     msg::block_verification_failed, 2},
    {"MoreBytesThanAsked", kArchive, Fault::of(Kind::longer_body, 100'000), 0, std::nullopt, 0},
    {"EndlessManifest", kManifest, Fault::of(Kind::endless), 0, msg::manifest_too_large, 0},
    {"RedirectForTheManifest", kManifest, Fault::of(Kind::redirect), 0, msg::manifest_unavailable,
     0},
    {"ServerErrorForTheManifest", kManifest, Fault::with_status(500), 0, msg::manifest_unavailable,
     0},
    {"NoManifestHead", kManifest, Fault::of(Kind::no_head), 0, msg::cannot_check_updates, 0},
};

// GoogleTest finds this by argument-dependent lookup; without it, failure messages would show a
// Case as raw bytes.
void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

// The cases share one published release and one server, while each gets its own game folder,
// config and install, so no blocks carry over between rows.
class FaultMatrix : public testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    shared = new Shared;
    shared->published = publish_game(shared->signer, shared->dir / "work", shared->dir / "site", 7);
    shared->server = std::make_unique<test::FaultServer>(shared->dir / "site");
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }

  // Members are destroyed in reverse order, so the server goes first, while the folder it serves
  // still exists.
  struct Shared {
    test::TempDir dir;
    test::Signer signer;
    Published published;
    std::unique_ptr<test::FaultServer> server;
  };
  static inline Shared* shared = nullptr;

  void SetUp() override {
    config = fixtures::tool_config();
    config.download_base = shared->server->base();
    config.event_origin = shared->server->base();
    config.extra_ca_file = shared->server->ca_file().string();
    // The server outlives each case, so a fault set by an earlier one must not reach this one.
    shared->server->clear_faults();
  }

  // What the player is told arrives in the error of a Status that was returned normally; a failed
  // result from sync_game fails the test instead.
  Status sync(const download::HttpSettings& limits = test::generous_limits()) {
    auto source = download::Source::configured(config, limits);
    EXPECT_TRUE(source) << source.error().describe();
    auto status = sync_game(config, install, *source, /*requested=*/true, [](const Progress&) {});
    EXPECT_TRUE(status) << status.error().describe();
    return status ? *status : Status{};
  }

  const release::Signed& manifest() const { return shared->published.manifest; }

  test::TempDir game;
  Config config;
  // Holds a pointer to config, which must therefore be declared earlier and stay in place; SetUp
  // assigns into the same object, so the install sees those values.
  install::Install install{game / "root", shared->signer.key(), &config};
};

std::string said(const Status& status) {
  return status.error ? status.error->en : "(installed)";
}

TEST_P(FaultMatrix, KeepsOnlyVerifiedBlocksAndTheNextRunCompletes) {
  const Case& row = GetParam();
  const std::string& archive = shared->published.archive;
  fs::path partial = install.root / install::kPartialDownload;
  if (row.resumed) {
    fs::create_directories(install.root);
    test::write_file(partial, archive.substr(0, row.resumed * kBlock));
  }

  shared->server->set_fault(row.path, row.fault);
  // Short limits only where the case is about one: a stall or a head that never comes.
  const bool waits = row.fault.kind == Kind::stall || row.fault.kind == Kind::no_head;
  Status first = sync(waits ? test::short_limits() : test::generous_limits());
  shared->server->clear_faults();

  std::string expected = row.notice ? std::string(row.notice->en) : "(installed)";
  EXPECT_EQ(said(first), expected);
  std::uint64_t kept = fs::exists(partial) ? fs::file_size(partial) : 0;
  if (row.notice) {
    EXPECT_EQ(first.installed, std::nullopt);
    EXPECT_EQ(verified_prefix(partial, manifest().release), row.kept * kBlock);
    // Blocks verified after the fault stay too (the check lanes run ahead of it), each a
    // whole block of the archive at its own offset; the others were never written.
    const std::string held = test::read_file(partial);
    EXPECT_EQ(held.substr(0, row.kept * kBlock), archive.substr(0, row.kept * kBlock));
    for (std::uint64_t at = row.kept * kBlock; at < kept; at += kBlock) {
      const std::string block = held.substr(at, kBlock);
      EXPECT_TRUE(block == archive.substr(at, block.size()) ||
                  block == std::string(block.size(), '\0'))
          << "download.partial holds whole verified blocks only; not at " << at;
    }
  }
  EXPECT_TRUE(staging_folders(install.root).empty());

  Status next = sync();
  EXPECT_EQ(said(next), "(installed)");
  EXPECT_EQ(next.installed, manifest().release.version);
  EXPECT_EQ(expect_consistent(install, manifest().release), manifest());
  EXPECT_FALSE(fs::exists(partial));

  std::string keeps = row.notice ? std::to_string(kept / kBlock) + " of " +
                                       std::to_string(manifest().release.chunks.size()) + " blocks"
                                 : "(nothing left)";
  std::printf("MATRIX|%s|%s|%s|%s|%s\n", row.name, row.path, expected.c_str(), keeps.c_str(),
              said(next).c_str());
}

INSTANTIATE_TEST_SUITE_P(Transfer, FaultMatrix, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           // GoogleTest needs these names to be unique and free of spaces and
                           // punctuation.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kv::harness
