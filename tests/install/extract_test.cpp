#include "install/extract.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/messages.hpp"
#include "fixtures/game_release.hpp"
#include "fixtures/zip_writer.hpp"
#include "support/notices.hpp"
#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using fixtures::ZipEntry;

bool empty_folder(const fs::path& path) {
  return fs::is_empty(path);
}

using test::notice_of;

struct Rig {
  test::TempDir dir;
  fs::path archive = dir / "archive.zip";
  fs::path destination = dir / "dest";

  Rig() { fs::create_directory(destination); }
  Result<UnpackTally> extract(const std::vector<ZipEntry>& entries,
                              std::optional<std::uint64_t> expected = {}) {
    fixtures::write_zip(archive, entries);
    return extract_archive(archive, destination,
                           expected.value_or(fixtures::unpacked_size(entries)));
  }
};

struct NameCase {
  std::string name;
  bool safe;
  friend void PrintTo(const NameCase& c, std::ostream* out) { *out << '"' << c.name << '"'; }
};

class EntryNames : public testing::TestWithParam<NameCase> {};

TEST_P(EntryNames, AreJudgedBeforeAnythingIsWritten) {
  const auto& c = GetParam();
  EXPECT_EQ(safe_entry_name(c.name), c.safe);
  Rig rig;
  auto extracted = rig.extract({fixtures::file("ok.txt", "x"), fixtures::file(c.name, "y")});
  if (c.safe && !c.name.empty()) {
    EXPECT_TRUE(extracted) << extracted.error().describe();
    EXPECT_EQ(test::read_file(rig.destination / "ok.txt"), "x");
  } else if (!c.safe) {
    ASSERT_FALSE(extracted);
    EXPECT_EQ(notice_of(extracted), Notice(msg::invalid_zip_path)) << extracted.error().describe();
    EXPECT_TRUE(empty_folder(rig.destination));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, EntryNames,
    testing::Values(NameCase{"../x", false}, NameCase{"a/../x", false}, NameCase{"/x", false},
                    NameCase{"./x", false}, NameCase{".", false}, NameCase{"a\\b", false},
                    NameCase{"c:x", false}, NameCase{"a/..", false}, NameCase{"..", false},
                    NameCase{"a/./b", true}, NameCase{"dir/", true}, NameCase{"a//b", true},
                    NameCase{"x.app/Contents/MacOS", true}, NameCase{"", true},
                    NameCase{"a/.", true}, NameCase{"...", true}, NameCase{"..a", true}));

TEST(ExtractArchive, CodePage437NamesAreJudgedDecoded) {
  Rig rig;
  // 0x5C is a backslash in code page 437 as in ASCII; 0x9C (£) is harmless.
  EXPECT_FALSE(
      rig.extract({fixtures::file("a\x5c"
                                  "b",
                                  "x")}));
  EXPECT_TRUE(rig.extract({fixtures::file("\x9c.txt", "x")}));
}

TEST(ExtractArchive, SizeMustMatchExactly) {
  Rig rig;
  std::vector<ZipEntry> entries{fixtures::directory("d"), fixtures::file("d/a", "12345"),
                                fixtures::file("b", "678", 8)};
  for (std::uint64_t expected : {7, 9}) {
    auto extracted = rig.extract(entries, expected);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(notice_of(extracted), Notice(msg::incorrect_zip_size));
  }
  EXPECT_TRUE(empty_folder(rig.destination));
  EXPECT_TRUE(rig.extract(entries, 8));
}

TEST(ExtractArchive, ADataDescriptorLeavesTheSizeUndetermined) {
  Rig rig;
  auto deferred = fixtures::file("b", "678", 8);
  deferred.flags = zip::kFlagDataDescriptor;
  auto extracted = rig.extract({fixtures::file("a", "12345"), deferred});
  ASSERT_FALSE(extracted);
  EXPECT_EQ(notice_of(extracted), Notice(msg::incorrect_zip_size));

  // bsdtar's own archives defer every file's sizes.
  auto archive = fixtures::make_game_archive(rig.dir / "work", {}, fixtures::Tool::bsdtar);
  auto real = extract_archive(archive.path, rig.destination, archive.unpacked);
  ASSERT_FALSE(real);
  EXPECT_EQ(notice_of(real), Notice(msg::incorrect_zip_size));
  EXPECT_TRUE(empty_folder(rig.destination));
}

TEST(ExtractArchive, ReaderErrorsPassThroughWithoutANoticeOfOurs) {
  Rig rig;
  auto encrypted = fixtures::file("a", "x");
  encrypted.flags = zip::kFlagEncrypted;
  auto mismatched = fixtures::file("a", "x");
  mismatched.local_name = "../a";
  for (const auto& entry : {encrypted, mismatched}) {
    auto extracted = rig.extract({entry});
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().notice(), nullptr) << extracted.error().describe();
  }
  auto missing = extract_archive(rig.dir / "absent.zip", rig.destination, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
  EXPECT_TRUE(empty_folder(rig.destination));
}

TEST(ExtractArchive, UnpacksAnInfoZipArchive) {
  Rig rig;
  auto tree = rig.dir / "work" / "tree";
  fixtures::make_bundle(tree, {});
  test::write_file(tree / "data" / "big.pak", std::string(300'000, 'p'));
  fs::create_symlink("big.pak", tree / "data" / "alias.pak");
  auto unpacked = fixtures::zip_folder(tree, rig.archive, fixtures::Tool::info_zip);
  ASSERT_TRUE(extract_archive(rig.archive, rig.destination, unpacked));
  auto exe = rig.destination / "Kestrine Vell.app" / "Contents" / "MacOS" / "KestrineVell";
  struct stat info {};
  ASSERT_EQ(::stat(exe.c_str(), &info), 0);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
  EXPECT_EQ(test::read_file(rig.destination / "data" / "big.pak").size(), 300'000u);
  EXPECT_EQ(fs::read_symlink(rig.destination / "data" / "alias.pak"), "big.pak");
}

TEST(ExtractArchive, SetuidBitsDoNotSurviveTheUnpack) {
  Rig rig;
  auto entry = fixtures::file("tool", "#!/bin/sh\n");
  entry.mode = 0104755;
  ASSERT_TRUE(rig.extract({entry}));
  struct stat info {};
  ASSERT_EQ(::stat((rig.destination / "tool").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u);
  EXPECT_NE(info.st_mode & S_IXUSR, 0u);
}

// A write that fails names its reason; data that does not inflate to its CRC is refused.
TEST(ExtractArchive, WriteAndDataFailures) {
  Rig rig;
  test::write_file(rig.destination / "a", "already here");  // never replaced
  auto occupied = rig.extract({fixtures::file("a", "x")});
  ASSERT_FALSE(occupied);
  EXPECT_EQ(notice_of(occupied), Notice::format(msg::cannot_extract_because, "File exists"));
  EXPECT_EQ(test::read_file(rig.destination / "a"), "already here");

  // A link where a folder is to be made is never followed.
  Rig linked;
  fs::create_directory_symlink(linked.dir.path(), linked.destination / "d");
  auto through = linked.extract({fixtures::file("d/x", "x")});
  ASSERT_FALSE(through);
  EXPECT_FALSE(fs::exists(linked.dir.path() / "x"));

  for (std::uint16_t method : {0, 8}) {
    Rig damaged;
    auto entry = fixtures::file("a", std::string(100'000, 'q'), method);
    entry.crc = 0x12345678;
    auto extracted = damaged.extract({entry});
    ASSERT_FALSE(extracted) << method;
    EXPECT_EQ(notice_of(extracted), Notice(msg::cannot_extract)) << method;
  }
}

struct LinkCase {
  const char* what;
  std::vector<ZipEntry> entries;
  bool safe;
  friend void PrintTo(const LinkCase& c, std::ostream* out) { *out << c.what; }
};

class Links : public testing::TestWithParam<LinkCase> {};

// Runs the real bsdtar on the safe ones: what passes our checks unpacks.
TEST_P(Links, StayInsideTheDestination) {
  const auto& c = GetParam();
  Rig rig;
  auto extracted = rig.extract(c.entries);
  if (c.safe) {
    EXPECT_TRUE(extracted) << extracted.error().describe();
  } else {
    ASSERT_FALSE(extracted);
    EXPECT_EQ(notice_of(extracted), Notice(msg::invalid_zip_path)) << extracted.error().describe();
    EXPECT_TRUE(empty_folder(rig.destination));
  }
}

ZipEntry special(const char* name, std::uint32_t mode) {
  auto entry = fixtures::file(name, "");
  entry.mode = mode;
  return entry;
}

using fixtures::directory;
using fixtures::file;
using fixtures::link;

ZipEntry utf8(ZipEntry entry) {
  entry.flags |= zip::kFlagUtf8;
  return entry;
}

// `count` links, each to the next, the last to a file.
std::vector<ZipEntry> chain(int count) {
  auto entries = fixtures::link_chain("l", count, "data");
  entries.push_back(file("data", "x"));
  return entries;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Links,
    testing::Values(
        LinkCase{"write_through_an_absolute_link", {link("a", "/tmp"), file("a/x", "x")}, false},
        LinkCase{"write_through_an_inner_link",
                 {directory("d"), link("a", "d"), file("a/x", "x")},
                 false},
        LinkCase{"write_through_with_dot_segments", {link("a", "d"), file("a/./x", "x")}, false},
        LinkCase{"write_through_empty_segments", {link("a", "d"), file("a//x", "x")}, false},
        LinkCase{"file_before_its_link", {file("a/x", "x"), link("a", "/tmp")}, false},
        LinkCase{"replacing_a_link", {link("a", "d"), directory("a")}, false},
        LinkCase{"absolute_target", {link("a", "/etc/passwd")}, false},
        LinkCase{"climbing_target", {link("a", "../x")}, false},
        LinkCase{"climbing_from_a_folder", {directory("d"), link("d/a", "../../x")}, false},
        LinkCase{"climbing_after_descending", {link("a", "x/../../y")}, false},
        LinkCase{"through_another_link",
                 {directory("x"), link("x/up", ".."), link("b", "x/up/..")},
                 false},
        LinkCase{"empty_target", {link("a", "")}, false},
        // A link the system gives up on (more than 40 links on the way) leads nowhere.
        LinkCase{"loop", {link("a", "b"), link("b", "a")}, false},
        LinkCase{"link_to_itself", {link("a", "a")}, false},
        LinkCase{"loop_through_a_folder_step", {link("a", "b/x"), link("b", "a")}, false},
        LinkCase{"chain_of_41_links", chain(41), false},
        LinkCase{"chain_of_40_links", chain(40), true},
        // ".." climbs only as spelled: a name that folds to it is a folder's name,
        // here a link that leads to the top, from where ".." leaves.
        LinkCase{"name_folding_to_dot_dot_then_climbing",
                 {directory("d/e"), utf8(link("d/e/..\u200c", "../..")),
                  utf8(link("b", "d/e/..\u200c/.."))},
                 false},
        LinkCase{
            "name_folding_to_dot_dot", {directory("d"), utf8(link("d/a", "..\u200c/x"))}, true},
        LinkCase{"fifo", {special("pipe", 010644)}, false},
        LinkCase{"character_device", {special("null", 020644)}, false},
        // Names the target file system takes for one (case and Unicode normalisation).
        LinkCase{"repeated_file", {file("a", "1"), file("a", "2")}, false},
        LinkCase{"repeated_folder", {directory("d"), directory("d")}, false},
        LinkCase{"file_and_link", {file("a", "1"), link("a", "b")}, false},
        LinkCase{"case_only_pair", {file("d/x", "1"), file("D/x", "2")}, false},
        LinkCase{"composed_and_decomposed",
                 {utf8(file("\u00e9", "1")), utf8(file("e\u0301", "2"))},
                 false},
        LinkCase{
            "folded_letters", {utf8(file("Stra\u00dfe", "1")), utf8(file("STRASSE", "2"))}, false},
        LinkCase{"link_and_its_case_variant", {link("Lib", "d"), file("lib/x", "x")}, false},
        LinkCase{"decomposed_link_composed_path",
                 {directory("d"), utf8(link("e\u0301", "d")), utf8(file("\u00e9/x", "x"))},
                 false},
        LinkCase{"file_inside_a_file", {file("a", "1"), file("a/b", "2")}, false},
        // HFS+ passes over a few invisible characters when it compares names.
        LinkCase{"zero_width_non_joiner", {file("ab", "1"), utf8(file("a\u200cb", "2"))}, false},
        LinkCase{"byte_order_mark", {utf8(file("\ufeffx", "1")), file("x", "2")}, false},
        LinkCase{
            "override_in_a_folder_name", {utf8(file("d\u202e/x", "1")), file("D/x", "2")}, false},
        LinkCase{
            "shaping_control_in_a_link", {utf8(link("l\u206a", "d")), file("l/x", "x")}, false},
        LinkCase{"soft_hyphen_counts", {utf8(file("a\u00adb", "1")), file("ab", "2")}, true},
        LinkCase{"distinct_accents", {utf8(file("\u00e9", "1")), utf8(file("\u00e8", "2"))}, true},
        LinkCase{"sibling_target", {file("data.pak", "x"), link("alias.pak", "data.pak")}, true},
        LinkCase{"up_and_back_in", {directory("d"), file("t", "x"), link("d/a", "../t")}, true},
        LinkCase{"dangling_inside", {link("a", "missing/file")}, true},
        LinkCase{
            "framework_links",
            {directory("F.framework/Versions/A"), link("F.framework/Versions/Current", "A"),
             link("F.framework/F", "Versions/Current/F"), file("F.framework/Versions/A/F", "bin")},
            true}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace kv::install
