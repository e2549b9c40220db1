#include "install/zip.hpp"

#include <gtest/gtest.h>

#include "fixtures/archives.hpp"
#include "fixtures/zip_writer.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kv::install::zip {
namespace {

namespace fs = std::filesystem;
using fixtures::ZipEntry;

Archive open_bytes(const std::string& bytes) {
  auto archive = Archive::open_memory(bytes);
  EXPECT_TRUE(archive) << archive.error().describe();
  return std::move(*archive);
}

TEST(ZipReader, ReadsArchivesOfRealToolsInDirectoryOrder) {
  test::TempDir dir;
  test::write_file(dir / "tree" / "a.txt", "hello");
  test::write_file(dir / "tree" / "sub" / "b.txt", std::string(5000, 'b'));
  fs::create_symlink("a.txt", dir / "tree" / "link");
  for (auto tool : {fixtures::Tool::info_zip, fixtures::Tool::bsdtar}) {
    fixtures::zip_folder(dir / "tree", dir / "t.zip", tool);
    auto archive = Archive::open_file(dir / "t.zip");
    ASSERT_TRUE(archive) << archive.error().describe();
    auto link = archive->find("link");
    auto text = archive->find("sub/b.txt");
    ASSERT_TRUE(link && text);
    const Entry& entry = archive->entries()[*text];
    EXPECT_EQ(entry.uncompressed_size, 5000u);
    EXPECT_EQ(entry.unix_type(), kTypeFile);
    EXPECT_EQ(entry.data_descriptor(), tool == fixtures::Tool::bsdtar);
    EXPECT_TRUE(archive->entries()[*link].symlink());
    EXPECT_EQ(archive->read(*text, 5000).value(), std::string(5000, 'b'));
    EXPECT_EQ(archive->read(*link, 100).value(), "a.txt");
    for (std::size_t i = 0; i < archive->entries().size(); ++i) EXPECT_TRUE(archive->open_entry(i));
  }
}

TEST(ZipReader, FileAndMemoryAgree) {
  test::TempDir dir;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 300; ++i)
    entries.push_back(fixtures::file("dir/entry-" + std::to_string(i), "x", i % 2 ? 8 : 0));
  auto bytes = fixtures::zip_bytes(entries);
  test::write_file(dir / "many.zip", bytes);
  auto from_file = Archive::open_file(dir / "many.zip");
  ASSERT_TRUE(from_file);
  auto from_memory = open_bytes(bytes);
  ASSERT_EQ(from_file->entries().size(), 300u);
  for (std::size_t i = 0; i < 300; ++i) {
    EXPECT_EQ(from_file->entries()[i].raw_name, from_memory.entries()[i].raw_name);
    EXPECT_EQ(from_file->read(i, 1).value(), "x");
  }
}

// An entry of 4.5 GiB followed by one whose local header lies beyond 4 GiB: only the
// ZIP64 fields can describe them. The big entry is a hole in a sparse file.
TEST(ZipReader, Zip64SizesAndOffsetsBeyondFourGiB) {
  test::TempDir dir;
  constexpr std::uint64_t kBig = 4'500'000'000ull;
  ZipEntry big{.name = "big.bin", .zeros = kBig, .zip64 = true};
  ZipEntry small = fixtures::file("small.txt", "after the big one");
  small.zip64 = true;
  fixtures::write_zip(dir / "big.zip", {big, small}, {.zip64_end = true});
  auto archive = Archive::open_file(dir / "big.zip");
  ASSERT_TRUE(archive) << archive.error().describe();
  ASSERT_EQ(archive->entries().size(), 2u);
  EXPECT_EQ(archive->entries()[0].uncompressed_size, kBig);
  EXPECT_EQ(archive->entries()[0].compressed_size, kBig);
  EXPECT_GT(archive->entries()[1].local_offset, kBig);
  EXPECT_TRUE(archive->open_entry(0));
  EXPECT_EQ(archive->read(1, 100).value(), "after the big one");
}

TEST(ZipReader, Zip64RecordsOfInfoZip) {
  test::TempDir dir;
  test::write_file(dir / "tree" / "a.txt", "forced zip64");
  platform::Command command{.program = "zip",
                            .args = {"-q", "-fz", (dir / "z.zip").string(), "a.txt"},
                            .working_dir = dir / "tree"};
  ASSERT_TRUE(platform::run(command).value().success());
  auto archive = Archive::open_file(dir / "z.zip");
  ASSERT_TRUE(archive) << archive.error().describe();
  EXPECT_EQ(archive->read(0, 100).value(), "forced zip64");
}

struct Malformed {
  const char* what;
  std::vector<ZipEntry> entries;
  fixtures::ZipOptions options;
  bool fails_at_open;  // else fails when the entry is opened
  friend void PrintTo(const Malformed& c, std::ostream* out) { *out << c.what; }
};

ZipEntry with(ZipEntry entry, auto change) {
  change(entry);
  return entry;
}

class ZipRefuses : public testing::TestWithParam<Malformed> {};

TEST_P(ZipRefuses, Malformed) {
  const auto& c = GetParam();
  auto bytes = fixtures::zip_bytes(c.entries, c.options);
  auto archive = Archive::open_memory(bytes);
  if (c.fails_at_open) {
    EXPECT_FALSE(archive);
    return;
  }
  ASSERT_TRUE(archive) << archive.error().describe();
  auto opened = archive->open_entry(archive->entries().size() - 1);
  EXPECT_FALSE(opened);
  EXPECT_FALSE(archive->read(archive->entries().size() - 1, 1 << 20));
}

const auto plain = fixtures::file("a.txt", "content");

INSTANTIATE_TEST_SUITE_P(
    Cases, ZipRefuses,
    testing::Values(
        Malformed{"prefix bytes without adjusted offsets", {plain}, {.prefix = "MZ stub"}, true},
        Malformed{"multi-disk", {plain}, {.disk_number = 1}, true},
        Malformed{"bad local signature",
                  {with(plain, [](auto& e) { e.bad_local_signature = true; })},
                  {},
                  false},
        Malformed{"local name differs",
                  {with(plain, [](auto& e) { e.local_name = "b.txt"; })},
                  {},
                  false},
        Malformed{
            "local method differs", {with(plain, [](auto& e) { e.local_method = 8; })}, {}, false},
        Malformed{
            "local flags differ", {with(plain, [](auto& e) { e.local_flags = 8; })}, {}, false},
        Malformed{"local CRC differs", {with(plain, [](auto& e) { e.local_crc = 1; })}, {}, false},
        Malformed{"encrypted", {with(plain, [](auto& e) { e.flags = 1; })}, {}, false},
        Malformed{"bzip2", {with(plain, [](auto& e) { e.method = 12; })}, {}, false},
        Malformed{"size lie",
                  {with(fixtures::file("a", "zzzz", 8), [](auto& e) { e.announced_size = 3; })},
                  {},
                  false}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

ZipEntry deferred(ZipEntry entry,
                  ZipEntry::Descriptor form = ZipEntry::Descriptor::with_signature) {
  entry.flags |= kFlagDataDescriptor;
  entry.descriptor = form;
  return entry;
}

ZipEntry overlapping(ZipEntry entry, std::uint64_t bytes) {
  entry.overlap = bytes;
  return entry;
}

// An entry's bytes run from its local header to the end of its data descriptor, if it
// has one; entries whose bytes meet are fine, entries whose bytes overlap are not, in
// whatever order the directory lists them. A data descriptor is measured as written:
// with or without its signature, with ZIP64 sizes where the local header has them.
TEST(ZipReader, EntriesThatShareBytesAreMalformed) {
  const auto inner = fixtures::file("inner", "hidden inside");
  struct Row {
    const char* what;
    std::vector<ZipEntry> entries;
    bool disjoint;
    fixtures::ZipOptions options = {};
  };
  ZipEntry zip64 = deferred(fixtures::file("wide", "sizes in 8 bytes"));
  zip64.zip64 = true;
  for (const auto& row : std::vector<Row>{
           {"entries one after the other", {plain, inner, fixtures::file("c", "")}, true},
           {"entries listed last first",
            {plain, inner, fixtures::file("c", "")},
            true,
            {.reverse_central = true}},
           {"after a signed data descriptor", {deferred(plain), inner}, true},
           {"after an unsigned data descriptor",
            {deferred(plain, ZipEntry::Descriptor::without_signature), inner},
            true},
           {"after a ZIP64 data descriptor", {zip64, inner}, true},
           {"a data descriptor that is the next local header",
            {deferred(plain, ZipEntry::Descriptor::missing), inner},
            false},
           {"an entry inside another's data",
            {plain, overlapping(inner, fixtures::local_size(inner))},
            false},
           {"an entry inside another's data, listed first",
            {plain, overlapping(inner, fixtures::local_size(inner))},
            false,
            {.reverse_central = true}},
           {"an entry starting in another's data", {plain, overlapping(inner, 10)}, false},
           {"one byte shared", {plain, overlapping(inner, 1), fixtures::file("c", "")}, false},
       }) {
    const std::string bytes = fixtures::zip_bytes(row.entries, row.options);
    auto archive = open_bytes(bytes);
    auto checked = archive.check_disjoint();
    EXPECT_EQ(checked.has_value(), row.disjoint)
        << row.what << ": " << (checked ? "" : checked.error().describe());
    if (!checked) {
      EXPECT_EQ(checked.error().notice(), nullptr) << row.what;
    }
    // Each entry is sound by itself: only its neighbour tells.
    for (std::size_t i = 0; i < archive.entries().size(); ++i)
      EXPECT_TRUE(archive.open_entry(i)) << row.what << ": entry " << i;
  }
}

TEST(ZipReader, PrefixBytesWithAdjustedOffsetsAreFine) {
  auto bytes = fixtures::zip_bytes({plain}, {.prefix = "MZ stub", .adjust_offsets = true});
  auto archive = Archive::open_memory(bytes);
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->read(0, 100).value(), "content");
}

TEST(ZipReader, RefusesTruncatedAndForeignBytes) {
  auto bytes = fixtures::zip_bytes({plain, fixtures::file("b.txt", "more")});
  for (std::size_t cut : {std::size_t{0}, std::size_t{10}, bytes.size() / 2, bytes.size() - 1})
    EXPECT_FALSE(Archive::open_memory(std::string_view(bytes).substr(0, cut))) << cut;
  EXPECT_FALSE(Archive::open_memory(std::string(100, 'x')));
  // The same records with their end record's entry count raised.
  auto counted = bytes;
  counted[counted.size() - 14] = 3;
  counted[counted.size() - 12] = 3;
  EXPECT_FALSE(Archive::open_memory(counted));
}

TEST(ZipReader, Zip64EndMustAgreeWithTheClassicEnd) {
  auto bytes = fixtures::zip_bytes({plain}, {.zip64_end = true});
  ASSERT_TRUE(Archive::open_memory(bytes));
  auto contradicting = bytes;
  contradicting[contradicting.size() - 12] = 5;  // classic entry count no longer saturated
  contradicting[contradicting.size() - 11] = 0;
  EXPECT_FALSE(Archive::open_memory(contradicting));
  auto no_locator = bytes;
  no_locator[no_locator.size() - 22 - 20] = 'X';
  EXPECT_FALSE(Archive::open_memory(no_locator));
}

TEST(ZipReader, DecodesNames) {
  ZipEntry cp437 = fixtures::file("\x80\x81\xE1.txt", "");
  ZipEntry utf8 = fixtures::file("\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0", "");
  utf8.flags = kFlagUtf8;
  auto archive = open_bytes(fixtures::zip_bytes({cp437, utf8}));
  EXPECT_EQ(archive.entries()[0].name, "\xC3\x87\xC3\xBC\xC3\x9F.txt");  // Çüß.txt
  EXPECT_EQ(archive.entries()[0].raw_name, "\x80\x81\xE1.txt");
  EXPECT_EQ(archive.entries()[1].name, "\xD0\xB8\xD0\xB3\xD1\x80\xD0\xB0");

  ZipEntry broken = fixtures::file("\xC3(", "");
  broken.flags = kFlagUtf8;
  EXPECT_FALSE(Archive::open_memory(fixtures::zip_bytes({broken})));
}

TEST(ZipReader, ReadStopsAtItsLimitAndChecksTheCrc) {
  std::string data(100'000, 'q');
  auto bytes = fixtures::zip_bytes({fixtures::file("d", data, 8), fixtures::file("s", data, 0)});
  auto archive = open_bytes(bytes);
  for (std::size_t i : {0, 1}) {
    EXPECT_EQ(archive.read(i, data.size()).value(), data);
    auto short_limit = archive.read(i, data.size() - 1);
    ASSERT_FALSE(short_limit);
    EXPECT_TRUE(short_limit.error().is_over_limit());
  }
  auto damaged = bytes;
  damaged[damaged.find(std::string(100, 'q')) + 50] = 'r';  // inside the stored copy
  auto archive2 = open_bytes(damaged);
  auto read = archive2.read(1, data.size());
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().is_over_limit());
}

// The extra fields and names that may stand beside what the checks judge, in either
// header, and those that make a tool write something else.
TEST(ZipReader, DisguiseJudgesBothHeadersExtraFieldsAndTheName) {
  using fixtures::extra_field;
  const std::string name = "dir/entry";
  const std::string ut = extra_field(0x5455, std::string("\x01\0\0\0\0", 5));
  const std::string ux =
      extra_field(0x7875, std::string("\x01\x04\xe8\x03\0\0\x04\xe8\x03\0\0", 11));
  struct Row {
    const char* what;
    std::string local, central;
    bool disguised;
    std::string raw_name = "dir/entry";
  };
  for (const auto& row : std::vector<Row>{
           {"no extra fields", "", "", false},
           {"Info-ZIP's timestamps and owners", ut + ux, ut + ux, false},
           {"NTFS times and the older Unix fields",
            extra_field(0x000a, std::string(32, '\0')) + extra_field(0x5855, std::string(12, '\0')),
            extra_field(0x7855, std::string(4, '\0')), false},
           {"Unicode Path of the same name", fixtures::unicode_path_field(name, name), "", false},
           {"local xl", fixtures::xl_field(0120777), "", true},
           {"central xl", "", fixtures::xl_field(0100644), true},
           {"local Unicode Path renames", fixtures::unicode_path_field(name, "entry"), "", true},
           {"central Unicode Path renames", "", ut + fixtures::unicode_path_field(name, "x"), true},
           {"Unicode Path too short to read", extra_field(0x7075, "\x01"), "", true},
           {"PKWARE Unix field (may carry a link target)",
            extra_field(0x000d, std::string(12, '\0')), "", true},
           {"Unicode comment", "", extra_field(0x6375, std::string(5, '\0')), true},
           {"a fragment after the fields", ut + std::string(2, '\0'), "", true},
           {"a field overrunning the area", "", std::string("\x55\x54\x09\0\x01", 5), true},
           {"NUL in the name", "", "", true, std::string("dir/e\0ntry", 10)},
           {"a control byte in the name", "", "", true, "dir/e\tntry"},
           {"DEL in the name", "", "", true, "dir/e\x7Fntry"},
       }) {
    ZipEntry entry = fixtures::file(row.raw_name, "x");
    entry.local_extra = row.local;
    entry.central_extra = row.central;
    std::string bytes = fixtures::zip_bytes({entry});
    auto archive = open_bytes(bytes);
    auto disguise = archive.disguise(0);
    ASSERT_TRUE(disguise) << row.what << ": " << disguise.error().describe();
    EXPECT_EQ(disguise->has_value(), row.disguised) << row.what << ": " << disguise->value_or("");
  }
}

TEST(ZipReader, ArchivesOfRealToolsAreNotDisguised) {
  test::TempDir dir;
  test::write_file(dir / "tree" / "a.txt", "hello");
  test::write_file(dir / "tree" / "sub" / "b.txt", std::string(5000, 'b'));
  fs::create_symlink("a.txt", dir / "tree" / "link");
  for (auto tool : {fixtures::Tool::info_zip, fixtures::Tool::bsdtar}) {
    fixtures::zip_folder(dir / "tree", dir / "t.zip", tool);
    auto archive = Archive::open_file(dir / "t.zip");
    ASSERT_TRUE(archive) << archive.error().describe();
    for (std::size_t i = 0; i < archive->entries().size(); ++i) {
      auto disguise = archive->disguise(i);
      ASSERT_TRUE(disguise) << disguise.error().describe();
      EXPECT_FALSE(*disguise) << archive->entries()[i].name << ": " << **disguise;
    }
    fs::remove(dir / "t.zip");
  }
}

TEST(ZipReader, LooksUpExactRawNames) {
  auto archive = open_bytes(
      fixtures::zip_bytes({fixtures::file("App/x", "first"), fixtures::file("app/x", "case"),
                           fixtures::file("App/x", "second")}));
  EXPECT_EQ(archive.find("App/x"), 0u);
  EXPECT_EQ(archive.find("app/x"), 1u);
  EXPECT_FALSE(archive.find("App/x/"));
  EXPECT_FALSE(archive.lookup("./App/x"));
}

}  // namespace
}  // namespace kv::install::zip
