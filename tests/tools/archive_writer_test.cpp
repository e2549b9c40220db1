// The publisher's archive writer where the classic ZIP records run out: its archives
// must read the same in the launcher's own reader and in the real unpack tools.
#include "publish/archive_writer.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <thread>

#include "fixtures/archives.hpp"
#include "fixtures/bundles.hpp"
#include "install/extract.hpp"
#include "install/zip.hpp"
#include "publish/chunking.hpp"
#include "publish/game_release.hpp"
#include "support/noise.hpp"
#include "support/run.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kEndRecord = 22;
constexpr std::size_t kZip64Locator = 20;

std::uint64_t little_endian(std::string_view bytes, std::size_t at, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i)
    value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return value;
}

// Adds `count` small files to `folder`, 256 to a subfolder, and returns their bytes.
// Each holds its own number, so an entry read from the wrong place fails its CRC; every
// 64th repeats it, so deflated entries are among the stored ones. Two threads write
// them, each its own subfolders: creating files is most of this test's time.
std::uint64_t add_small_files(const fs::path& folder, std::size_t count) {
  std::atomic<std::uint64_t> bytes{0};
  auto write_share = [&](std::size_t share) {
    for (std::size_t i = share * 256; i < count; i += i % 256 == 255 ? 257 : 1) {
      if (i % 256 == 0) fs::create_directories(folder / std::to_string(i / 256));
      std::string text = std::to_string(i) + "\n";
      if (i % 64 == 0)
        for (int copy = 0; copy < 6; ++copy) text += text;
      test::write_file(folder / std::to_string(i / 256) / std::to_string(i), text);
      bytes += text.size();
    }
  };
  {
    std::jthread other(write_share, 1);
    write_share(0);
  }
  return bytes;
}

std::size_t entries_in(const fs::path& bundle) {
  auto walk = fs::recursive_directory_iterator(bundle);
  return 1 + static_cast<std::size_t>(std::distance(walk, {}));  // the bundle's own folder
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// More entries than the end record's 16-bit counts hold: the counts saturate and the
// ZIP64 end record and its locator carry them.
TEST(ArchiveWriter, MoreEntriesThanTheEndRecordCountsAreReadAlikeByOurReaderAndRealTools) {
  constexpr std::size_t kEntries = 65'536;
  test::TempDir dir;
  const fs::path bundle = fixtures::make_bundle(dir / "game");
  const fs::path many = bundle / "Contents" / "Resources" / "Many";
  fs::create_directories(many);
  // Up to 256 files a subfolder: each subfolder takes 257 entries, the last fewer.
  const std::size_t rest = kEntries - entries_in(bundle);
  const std::size_t files = rest - (rest + 256) / 257;
  const std::uint64_t unpacked = fixtures::unpacked_size(bundle) + add_small_files(many, files);
  const fs::path archive = dir / "ZizarovoDevi-1.zip";
  auto written = publish::write_app_archive(bundle, archive);
  ASSERT_TRUE(written) << written.error().describe();
  EXPECT_EQ(written->entries, kEntries);
  EXPECT_EQ(written->unpacked, unpacked);

  std::string bytes = test::read_file(archive);
  ASSERT_GT(bytes.size(), kEndRecord + kZip64Locator);
  const std::size_t end = bytes.size() - kEndRecord;
  EXPECT_EQ(little_endian(bytes, end, 4), 0x06054b50u);
  EXPECT_EQ(little_endian(bytes, end + 8, 2), 0xFFFFu);
  EXPECT_EQ(little_endian(bytes, end + 10, 2), 0xFFFFu);
  EXPECT_EQ(little_endian(bytes, end - kZip64Locator, 4), 0x07064b50u);

  // Info-ZIP tests every entry's CRC and counts what we count.
  auto tested = test::run({"unzip", "-tq", archive});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  auto totals = test::run({"zipinfo", "-t", archive});
  EXPECT_EQ(totals.status, 0) << totals.err;
  EXPECT_TRUE(totals.out.starts_with(std::to_string(kEntries) + " files, " +
                                     std::to_string(unpacked) + " bytes uncompressed"))
      << totals.out;
  auto listed = test::run({"bsdtar", "-tf", archive});
  EXPECT_EQ(listed.status, 0) << listed.err;

  // The launcher's checks before unpacking, the size a manifest announces, and the
  // entries bsdtar lists, in the same order.
  auto zip = install::zip::Archive::open_file(archive);
  ASSERT_TRUE(zip) << zip.error().describe();
  ASSERT_EQ(zip->entries().size(), kEntries);
  auto checked = install::check_archive(*zip, unpacked);
  EXPECT_TRUE(checked) << checked.error().describe();
  auto announced = publish::archive_unpacked(archive);
  ASSERT_TRUE(announced) << announced.error().describe();
  EXPECT_EQ(*announced, unpacked);
  std::vector<std::string> names;
  for (const auto& entry : zip->entries()) names.push_back(entry.raw_name);
  auto lines = lines_of(listed.out);
  EXPECT_EQ(lines.size(), names.size());
  EXPECT_TRUE(lines == names) << "bsdtar lists other entries than our reader";
}

// One deflate stream of the whole file at the writer's level: what restarts cost is
// measured against it.
std::uint64_t deflated_whole(const std::string& bytes) {
  z_stream stream{};
  EXPECT_EQ(::deflateInit2(&stream, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(::deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(::deflate(&stream, Z_FINISH), Z_STREAM_END);
  std::uint64_t size = stream.total_out;
  ::deflateEnd(&stream);
  return size;
}

std::string with_run(std::string bytes, std::size_t length) {
  return bytes.replace(bytes.size() / 3, length, std::string(length, 'x'));
}

// Each file stored or deflated by what deflating saves; deflated data restarts, costs
// little, and Info-ZIP, bsdtar and our own reader take it, whatever the number of cores
// it was written on.
TEST(ArchiveWriter, DeflatesWhereItSavesARealShareInRestartingPiecesRealToolsReadAlike) {
  test::TempDir dir;
  const fs::path bundle = fixtures::make_bundle(dir / "game");
  struct Case {
    std::string name;
    std::string bytes;
    std::uint16_t method;
  };
  const std::vector<Case> cases{
      {"text.dat", test::words(9'000'000, 1), 8},
      {"noise.bin", test::noise(3'000'000, 2), 0},
      {"noise-with-a-short-run.pak", with_run(test::noise(6'000'000, 3), 60'000), 0},
      {"noise-with-a-long-run.pak", with_run(test::noise(3'000'000, 4), 1'000'000), 8},
      {"small.txt", test::words(3'000, 5), 8},
      {"empty", "", 0},
  };
  for (const auto& c : cases) test::write_file(bundle / "Contents" / "Data" / c.name, c.bytes);

  std::string first;
  for (unsigned cores : {1u, 3u, 8u}) {
    const fs::path archive = dir / ("cores" + std::to_string(cores) + ".zip");
    auto written = publish::write_app_archive(bundle, archive, {.cores = cores});
    ASSERT_TRUE(written) << written.error().describe();
    std::string bytes = test::read_file(archive);
    if (first.empty()) first = bytes;
    EXPECT_TRUE(bytes == first) << "written on " << cores << " cores, the archive differs";
  }

  const fs::path archive = dir / "cores1.zip";
  auto zip = install::zip::Archive::open_file(archive);
  ASSERT_TRUE(zip) << zip.error().describe();
  for (const auto& c : cases) {
    auto index = zip->find("Kestrine Vell.app/Contents/Data/" + c.name);
    ASSERT_TRUE(index) << c.name;
    const auto& entry = zip->entries()[*index];
    EXPECT_EQ(entry.method, c.method) << c.name;
    if (entry.method != 8 || c.bytes.size() < 4'000'000) continue;
    // Restarts every mebibyte or so, and they cost at most 2% against one stream.
    auto data = zip->open_entry(*index);
    ASSERT_TRUE(data);
    std::string stored = first.substr(*data, entry.compressed_size);
    std::size_t restarts = 0;
    for (auto at = stored.find(publish::kRestartMarker); at != std::string::npos;
         at = stored.find(publish::kRestartMarker, at + 1))
      ++restarts;
    EXPECT_GE(restarts, c.bytes.size() / (4 << 20)) << c.name;
    EXPECT_LE(entry.compressed_size, deflated_whole(c.bytes) * 102 / 100) << c.name;
  }
  auto tested = test::run({"unzip", "-tq", archive});
  EXPECT_EQ(tested.status, 0) << tested.out << tested.err;
  auto out = dir / "bsdtar";
  fs::create_directories(out);
  auto extracted = test::run({"bsdtar", "-xf", archive, "-C", out});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  for (const auto& c : cases) {
    EXPECT_TRUE(test::read_file(out / "Kestrine Vell.app" / "Contents" / "Data" / c.name) ==
                c.bytes)
        << c.name << " from bsdtar";
    auto read = zip->read(*zip->find("Kestrine Vell.app/Contents/Data/" + c.name), 64 << 20);
    ASSERT_TRUE(read) << c.name << ": " << read.error().describe();
    EXPECT_TRUE(*read == c.bytes) << c.name << " from our reader";
  }
}

}  // namespace
}  // namespace kv
