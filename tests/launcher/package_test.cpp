// What a launcher package may hold, checked on packages made by our ZIP writer (for
// what real tools refuse to make) and by zip and bsdtar.
#include <gtest/gtest.h>

#include "fixtures/archives.hpp"
#include "fixtures/zip_writer.hpp"
#include "install/zip.hpp"
#include "launcher/launcher_builds.hpp"
#include "launcher/updater.hpp"
#include "support/temp_dir.hpp"

namespace kv::launcher {
namespace {

namespace fs = std::filesystem;
using fixtures::ZipEntry;

// Builds ZIP packages in memory, hands them to check_package with an expected build number and key
// text, and compares the result with a short message. Many cases go through outcome(), which turns
// success into "ok" and a failure into its message, so one string tells which rule refused.
// executable_entry() supplies the file an accepted package has to hold, and a case adds the entry
// under examination to it. The last case packs a real folder with two archivers instead.
constexpr std::uint64_t kBuild = 20261215133001;
// Stays 64 characters long, as eight are replaced by eight. Its letters are lower case, which the
// upper-case variant further down relies on.
const std::string kKey = std::string(64, 'a').replace(0, 8, "0123beef");

// The defaults match those of outcome(), so a case passes a value only on the side that should
// disagree. The literal is split after \x7f because a hexadecimal escape takes in the hex digits
// that follow, and the E of ELF is one.
std::string executable(std::uint64_t build = kBuild, std::string_view key = kKey) {
  return "\x7f"
         "ELF...Launcher " +
         std::to_string(build) + "...\0..." + std::string(key) + "...";
}

ZipEntry executable_entry() {
  return fixtures::file(std::string(kExecutable), executable(), install::zip::kDeflated);
}

std::string outcome(const std::vector<ZipEntry>& entries, std::uint64_t build = kBuild,
                    std::string_view key = kKey) {
  auto checked = check_package(fixtures::zip_bytes(entries), build, key);
  return checked ? "ok" : checked.error().message();
}

struct NameCase {
  std::string name;
  std::string expected;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << '"' << c.name << "\" → " << c.expected;
}

class EntryNames : public testing::TestWithParam<NameCase> {};

// A name ending in a slash becomes a directory entry, any other a one-byte file. The executable
// goes in as well because without it even an acceptable name would fail, and no row could expect
// "ok".
TEST_P(EntryNames, DecideThePackage) {
  const auto& [name, expected] = GetParam();
  ZipEntry entry = name.ends_with('/') ? fixtures::directory(name) : fixtures::file(name, "x");
  EXPECT_EQ(outcome({executable_entry(), entry}), expected) << name;
}

// The parts . and .. are resolved before the name is judged: a/../ ahead of the bundle cancels out
// and passes, while a/../../x climbs above the archive's root and is an invalid path. Whole parts
// are compared, so previews passes where preview does not. The row with a NUL states its length,
// 30: 27 up to and including the slash, then a, NUL and b; without it the string would end at a.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryNames,
    testing::Values(
        NameCase{"Kestrine Vell Launcher.app/", "ok"},
        NameCase{"__MACOSX/._Kestrine Vell Launcher.app", "ok"},
        NameCase{"./Kestrine Vell Launcher.app/Contents/Info.plist", "ok"},
        NameCase{"a/../Kestrine Vell Launcher.app/x", "ok"},
        NameCase{"/Kestrine Vell Launcher.app/x", "ok"},
        NameCase{"Kestrine Vell Launcher.app//Contents/./x", "ok"},
        NameCase{"Kestrine Vell Launcher.app/Contents/Resources/previews", "ok"},
        NameCase{"Kestrine Vell Launcher.app.old/x", "Unexpected Mac launcher file"},
        NameCase{"Kestrine Vell Launcher.ap/x", "Unexpected Mac launcher file"},
        NameCase{"x", "Unexpected Mac launcher file"},
        NameCase{"./", "Unexpected Mac launcher file"},
        NameCase{"Kestrine Vell Launcher.app/../x", "Unexpected Mac launcher file"},
        NameCase{"Kestrine Vell Launcher.app/Contents/Resources/preview", "Preview launcher"},
        NameCase{"Kestrine Vell Launcher.app/Contents/Resources/preview/", "Preview launcher"},
        NameCase{"Kestrine Vell Launcher.app/Contents/Resources/preview/inner", "Preview launcher"},
        NameCase{"../x", "Invalid launcher ZIP path"},
        NameCase{"a/../../x", "Invalid launcher ZIP path"},
        NameCase{"Kestrine Vell Launcher.app/C:/x", "Invalid launcher ZIP path"},
        NameCase{std::string("Kestrine Vell Launcher.app/a\0b", 30), "Invalid launcher ZIP path"},
        NameCase{"Kestrine Vell Launcher.app/a:b", "Invalid launcher entry"},
        NameCase{"Kestrine Vell Launcher.app/a\x01b", "Invalid launcher entry"},
        NameCase{"Kestrine Vell Launcher.app/a\nb", "Invalid launcher entry"},
        NameCase{"Kestrine Vell Launcher.app/a\x7F", "Invalid launcher entry"},
        NameCase{"C:/Kestrine Vell Launcher.app/x", "Invalid launcher entry"},
        NameCase{"Kestrine Vell Launcher.app\\Contents\\x", "Invalid launcher entry"}));

TEST(Package, RefusesALinkEvenInsideTheBundle) {
  EXPECT_EQ(outcome({executable_entry(),
                     fixtures::link("Kestrine Vell Launcher.app/Contents/l", "MacOS")}),
            "Invalid launcher entry");
}

// A link is any mode with both bits of 0xA000: the link type and the unassigned types
// above it that a tool might take for one.
TEST(Package, ALinkIsAnyModeWithBothLinkBits) {
  // 0xA000 is the bits 0x8000 and 0x2000. Octal 0120000 is 0xA000, 0160000 is 0xE000 and 0130000
  // is 0xB000, and each has both. 0100000 is 0x8000, 0140000 is 0xC000 and 0020000 is 0x2000, each
  // short of one bit.
  for (auto [mode, expected] :
       std::vector<std::pair<std::uint32_t, std::string>>{{0120777, "Invalid launcher entry"},
                                                          {0160755, "Invalid launcher entry"},
                                                          {0130644, "Invalid launcher entry"},
                                                          {0100755, "ok"},
                                                          {0140755, "ok"},
                                                          {0020644, "ok"}}) {
    ZipEntry entry = fixtures::file("Kestrine Vell Launcher.app/Contents/l", "MacOS");
    entry.mode = mode;
    EXPECT_EQ(outcome({executable_entry(), entry}), expected) << std::oct << mode;
  }
}

// What the unpack tool writes is what the check judges: extra fields it does not apply
// itself, in either header, refuse the package.
TEST(Package, RefusesEntriesDisguisedByTheirHeaders) {
  const std::string inside = "Kestrine Vell Launcher.app/Contents/l";
  ZipEntry central_xl = fixtures::file(inside, "MacOS");
  central_xl.central_extra = fixtures::xl_field(0120777);
  ZipEntry renamed = fixtures::file(inside, "x");
  // Only the local header carries the other name, so a check of the central directory alone would
  // let this entry through.
  renamed.local_extra = fixtures::unicode_path_field(inside, "elsewhere");
  ZipEntry named_alike = fixtures::file(inside, "x");
  // Here the field agrees with the entry's name in both headers: its presence alone is no ground
  // for refusal.
  named_alike.local_extra = named_alike.central_extra =
      fixtures::unicode_path_field(inside, inside);
  ZipEntry timestamps = fixtures::file(inside, "x");
  timestamps.local_extra = fixtures::extra_field(0x5455, std::string("\x03\0\0\0\0\0\0\0\0", 9));
  timestamps.central_extra =
      fixtures::extra_field(0x5455, std::string("\x03\0\0\0\0", 5)) +
      fixtures::extra_field(0x7875, std::string("\x01\x04\0\0\0\0\x04\0\0\0\0", 11));
  struct Row {
    const char* what;
    ZipEntry entry;
    std::string expected;
  };
  for (const auto& [what, entry, expected] : std::vector<Row>{
           {"local xl", fixtures::xl_link(inside, "MacOS"), "Invalid launcher entry"},
           {"central xl", central_xl, "Invalid launcher entry"},
           {"Unicode Path renames", renamed, "Invalid launcher entry"},
           {"Unicode Path repeats the name", named_alike, "ok"},
           {"timestamps and owners", timestamps, "ok"},
           {"NUL in a link's name",
            fixtures::nul_named_link("Kestrine Vell Launcher.app/l", "/a/b", "../.."),
            "Invalid launcher ZIP path"},
       })
    EXPECT_EQ(outcome({executable_entry(), entry}), expected) << what;
}

TEST(Package, AnEntryWithoutUnixModeIsNeverALink) {
  ZipEntry entry = fixtures::file("Kestrine Vell Launcher.app/Contents/l", "MacOS");
  entry.mode = 0;
  EXPECT_EQ(outcome({executable_entry(), entry}), "ok");
}

// One byte of content is far below the limit, yet the size message is expected: with this flag a
// ZIP's real sizes follow the data, so the header's figures cannot settle the gate.
TEST(Package, RefusesADataDescriptorWhateverItsSize) {
  ZipEntry entry = fixtures::file("Kestrine Vell Launcher.app/small", "x");
  entry.flags = install::zip::kFlagDataDescriptor;
  EXPECT_EQ(outcome({executable_entry(), entry}), "Launcher too large");
}

// The gate adds the announced sizes before any entry is read, so headers that both
// announce more than the data holds are enough to reach the limit exactly.
TEST(Package, SizeGateAllowsExactlyTheLimit) {
  for (std::uint64_t extra : {0, 1}) {
    ZipEntry padding = fixtures::file("Kestrine Vell Launcher.app/padding", "p");
    // With extra at 0 the announced sizes add up to kMaxPackage and pass; with 1 they are one byte
    // over. Both headers get the same figure, so they do not contradict each other.
    padding.announced_size = padding.local_size = kMaxPackage - executable().size() + extra;
    EXPECT_EQ(outcome({executable_entry(), padding}), extra ? "Launcher too large" : "ok") << extra;
  }
}

TEST(Package, SizeSumOverflowIsTooLarge) {
  ZipEntry a = fixtures::file("Kestrine Vell Launcher.app/a", "a");
  ZipEntry b = fixtures::file("Kestrine Vell Launcher.app/b", "b");
  // 2^64 - 1 plus 2 wraps round to 1, so a plain 64-bit sum would look tiny and pass. The first
  // size does not fit a 32-bit header field, hence zip64.
  a.announced_size = ~std::uint64_t{0};
  b.announced_size = 2;
  a.zip64 = b.zip64 = true;
  EXPECT_EQ(outcome({executable_entry(), a, b}), "Launcher too large");
}

TEST(Package, MissingExecutableFailsAfterTheEntryChecks) {
  auto checked = check_package(
      fixtures::zip_bytes({fixtures::file("Kestrine Vell Launcher.app/x", "x")}), kBuild, kKey);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().describe().find("not found"), std::string::npos)
      << checked.error().describe();
  // An unacceptable entry is reported first.
  EXPECT_EQ(outcome({fixtures::file("x", "x")}), "Unexpected Mac launcher file");
}

TEST(Package, ExecutableMustCarryThisBuildsMarkerAndTheKeyText) {
  EXPECT_EQ(outcome({executable_entry()}), "ok");
  EXPECT_EQ(outcome({executable_entry()}, kBuild + 1), "Launcher build or public key mismatch");
  EXPECT_EQ(outcome({executable_entry()}, kBuild, std::string(64, 'b')),
            "Launcher build or public key mismatch");
  std::string upper = kKey;
  // The build marker stays right here, so the letter case of the key alone causes the mismatch.
  // The cast is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto shouting = fixtures::file(std::string(kExecutable), executable(kBuild, upper));
  EXPECT_EQ(outcome({shouting}), "Launcher build or public key mismatch");
}

// The entry is stored deflated, so equality with executable() proves that the bytes were inflated
// before they were returned.
TEST(Package, ReturnsTheUncompressedExecutable) {
  auto checked = check_package(fixtures::zip_bytes({executable_entry()}), kBuild, kKey);
  ASSERT_TRUE(checked) << checked.error().describe();
  EXPECT_EQ(*checked, executable());
}

TEST(Package, MalformedArchiveFailsWithTheReadersError) {
  auto checked = check_package("not a zip", kBuild, kKey);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().message(), "Launcher too large");
}

// Real tools: zip writes sizes up front; bsdtar defers them to data descriptors.
TEST(Package, RealArchivers) {
  test::TempDir dir;
  test::make_launcher_bundle(dir / "tree", executable());
  // Both archives hold the same tree, so the difference lies in how the tool writes it: the bsdtar
  // package is refused although its content is right.
  for (auto [tool, expected] : {std::pair{fixtures::Tool::info_zip, "ok"},
                                std::pair{fixtures::Tool::bsdtar, "Launcher too large"}}) {
    fixtures::zip_folder(dir / "tree", dir / "package.zip", tool);
    auto checked = check_package(test::read_file(dir / "package.zip"), kBuild, kKey);
    EXPECT_EQ(checked ? "ok" : checked.error().message(), expected);
  }
}

}  // namespace
}  // namespace kv::launcher
