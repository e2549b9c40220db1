// What a partial download holds and what it still needs on disk, when its blocks were
// written out of order and left holes: the page's progress counts only the release's
// blocks written whole, the disk check everything not yet written (holes included).
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/game_release.hpp"
#include "install/atomic.hpp"
#include "install/disk_space.hpp"
#include "main/partial_release.hpp"
#include "main/pipeline.hpp"
#include "platform/descriptor.hpp"
#include "platform/files.hpp"
#include "release/canonical.hpp"
#include "support/releases.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 64 << 10;
constexpr std::uint64_t kBlocks = 8;

// A stretch of the archive written into the partial, in bytes.
struct Written {
  std::uint64_t begin;
  std::uint64_t end;
};

struct HeldCase {
  const char* what;
  std::vector<Written> written;
  std::uint64_t length;     // the partial's length
  std::uint64_t held;       // whole blocks written, where the file system tells holes apart
  std::uint64_t allocated;  // of the archive's bytes, written
};

constexpr std::uint64_t b(double blocks) {
  return static_cast<std::uint64_t>(blocks * kBlock);
}

const HeldCase kHeldCases[] = {
    {"blocks in order", {{0, b(3)}}, b(3), b(3), b(3)},
    {"blocks with holes between them", {{0, b(2)}, {b(3), b(4)}, {b(6), b(7)}}, b(7), b(4), b(4)},
    {"a block half written at the end", {{0, b(1)}, {b(2), b(3.5)}}, b(3.5), b(2), b(2.5)},
    {"a block half written before a hole", {{b(1.5), b(2)}, {b(4), b(5)}}, b(5), b(1), b(1.5)},
    {"nothing but a hole", {}, b(5), 0, 0},
    {"a tail past the archive", {{0, b(1)}, {b(7), b(9)}}, b(9), b(2), b(2)},
};

class PartialFixture : public testing::Test {
 protected:
  PartialFixture() {
    config.release_key = signer.key_text();
    for (std::uint64_t i = 0; i < kBlocks; ++i) archive += std::string(kBlock, char('a' + i));
    release = test::Signer::release_of(archive, 1, kBlock, config.platform);
  }

  // Writes the case's stretches of the archive (past its end, more of the same) into a
  // partial of the case's length.
  void write_partial(const HeldCase& c) {
    auto file = platform::Descriptor::open(install.partial_download(), O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->truncate(c.length));
    const std::string padded = archive + archive;
    for (const auto& stretch : c.written)
      ASSERT_TRUE(
          file->write_at(stretch.begin, padded.substr(stretch.begin, stretch.end - stretch.begin)));
  }
  void record_release() {
    ASSERT_TRUE(install::atomic_write(install.root / install::kPartialRelease,
                                      release::canonical(signer.sign(release))));
  }
  // Whether the file system tells this partial's holes from its data.
  bool holes_told(const HeldCase& c) const {
    auto file = platform::Descriptor::open(install.partial_download(), O_RDONLY);
    return file && platform::data_bytes(file->get(), c.length) < c.length;
  }

  test::TempDir dir;
  test::Signer signer;
  Config config = fixtures::tool_config();
  install::Install install{dir.path(), signer.key(), &config};
  std::string archive;
  release::Release release;
};

class PartialHeld : public PartialFixture, public testing::WithParamInterface<HeldCase> {};

TEST_P(PartialHeld, CountsTheBlocksWrittenWholeAndNeedsRoomForTheHoles) {
  const HeldCase& c = GetParam();
  write_partial(c);
  record_release();
  // Where the file system calls the whole file data, every whole block counts as held.
  const bool told = holes_told(c);
  const std::uint64_t held = told ? c.held : std::min(c.length, release.size) / kBlock * kBlock;
  const std::uint64_t allocated = told ? c.allocated : std::min(c.length, release.size);

  EXPECT_EQ(partial_held(install), held);
  EXPECT_EQ(archive_had(install, release, std::nullopt, false), allocated);
  EXPECT_EQ(space_for(install, release, std::nullopt, false),
            release.size - allocated + release.unpacked + install::kDiskReserve);
}

INSTANTIATE_TEST_SUITE_P(Layouts, PartialHeld, testing::ValuesIn(kHeldCases), [](const auto& info) {
  std::string name = info.param.what;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// Without the manifest that names its release, a partial's blocks cannot be told: every
// byte it holds written counts, and never its holes.
TEST_F(PartialFixture, WithoutItsManifestCountsWhatIsWritten) {
  const HeldCase& c = kHeldCases[1];
  write_partial(c);
  EXPECT_EQ(partial_held(install), holes_told(c) ? b(4) : c.length);
}

TEST_F(PartialFixture, NoPartialHoldsNothing) {
  record_release();
  EXPECT_EQ(partial_held(install), 0u);
  EXPECT_EQ(archive_had(install, release, std::nullopt, false), 0u);
}

}  // namespace
}  // namespace kv
