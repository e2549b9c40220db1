// Hostile release archives through the real install_release and unpack tool: whatever
// an archive holds, nothing is written outside the game folder, a sentinel folder
// beside it stays untouched, no staging folder is left, and an archive that does
// install holds no link out of its build, no device, FIFO or setuid file, and starts
// only the bundle inside its own build. Name rules and link rules have their own unit
// tests beside the extractor; these cases are the spellings and tricks around them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "base/messages.hpp"
#include "fixtures/bundles.hpp"
#include "fixtures/game_folder.hpp"
#include "fixtures/zip_writer.hpp"
#include "harness/game_site.hpp"
#include "install/staging.hpp"

namespace kv::harness {
namespace {

namespace fs = std::filesystem;
using fixtures::ZipEntry;

constexpr const char* kApp = "Kestrine Vell.app/";

ZipEntry executable(std::string name, std::string script = "#!/bin/sh\nexit 0\n") {
  auto entry = fixtures::file(std::move(name), std::move(script));
  entry.mode = 0100755;
  return entry;
}

ZipEntry with_mode(ZipEntry entry, std::uint32_t mode) {
  entry.mode = mode;
  return entry;
}

// A startable game, so that only the hostile entries decide the outcome.
std::vector<ZipEntry> game_entries(std::string executable_name = "KestrineVell") {
  return {fixtures::directory(kApp), fixtures::directory(std::string(kApp) + "Contents/"),
          fixtures::file(std::string(kApp) + "Contents/Info.plist",
                         fixtures::plist_document({{"CFBundleExecutable", executable_name}},
                                                  fixtures::PlistFormat::xml)),
          executable(std::string(kApp) + "Contents/MacOS/KestrineVell"),
          executable(std::string(kApp) + "Contents/MacOS/uebridge")};
}

// The staging folder's "game" is root/kv-stage-XXXXXX/game; the sentinel sits beside root.
const std::string kToSentinel = "../../../sentinel";

struct Case {
  const char* name;
  std::vector<ZipEntry> entries;  // added to a startable game
  fixtures::ZipOptions options;
  // What the player is told; "(installed)"; or "(any)" where refusing and containing
  // are both sound.
  std::string outcome;
  std::string executable_name = "KestrineVell";
  std::int64_t size_offset = 0;  // added to the true unpacked size in the manifest
};

ZipEntry named_local(ZipEntry entry, std::string local) {
  entry.local_name = std::move(local);
  return entry;
}
ZipEntry announcing(ZipEntry entry, std::uint64_t size) {
  entry.announced_size = size;
  return entry;
}
ZipEntry utf8(ZipEntry entry) {
  entry.flags |= 1u << 11;
  return entry;
}
// Written inside the data of the entry before it: whole, or its first 10 bytes only.
ZipEntry overlapping(ZipEntry entry, bool whole) {
  entry.overlap = whole ? fixtures::local_size(entry) : 10;
  return entry;
}

const std::string kPath(msg::invalid_zip_path.en);
const std::string kSize(msg::incorrect_zip_size.en);
const std::string kIncomplete(msg::incomplete_game_package.en);
const std::string kReader = "(reader error)";

// Twelve folders deep, and a link target that climbs exactly back out of them: inside
// the game where the directory puts the link, far outside (at /etc) from the top.
std::string deep_folders() {
  std::string path;
  for (int i = 1; i <= 12; ++i) path += "d" + std::to_string(i) + "/";
  return path;
}
const std::string kUpToEtc = [] {
  std::string target;
  for (int i = 0; i < 12; ++i) target += "../";
  return target + "etc";
}();

std::vector<Case> cases() {
  using fixtures::file;
  using fixtures::link;
  std::string app(kApp);
  return {
      // What the central directory says is not all an unpack tool reads.
      {"XlFieldMakesAFileALink", {fixtures::xl_link("data", kToSentinel)}, {}, kPath},
      {"UnicodePathLiftsADeepLinkToTheTop",
       {fixtures::renamed_link(deep_folders() + "etc", "etc", kUpToEtc)},
       {},
       kPath},
      {"NulCutsADeepLinkToTheTop",
       {fixtures::nul_named_link("etc", "/" + deep_folders().substr(3) + "x", kUpToEtc)},
       {},
       kPath},
      {"DotDotSlash", {file("../escaped", "x")}, {}, kPath},
      {"DotDotDeep", {file(app + "Contents/../../../escaped", "x")}, {}, kPath},
      {"DotDotToTheSentinel", {file(kToSentinel + "/planted", "x")}, {}, kPath},
      {"Backslashes", {file("..\\..\\escaped", "x")}, {}, kPath},
      {"AbsoluteToTheSentinel", {file("/SENTINEL/planted", "x")}, {}, kPath},
      {"DriveLetter", {file("C:escaped", "x")}, {}, kPath},
      {"DriveLetterBackslash", {file("C:\\escaped", "x")}, {}, kPath},
      {"PercentEncoded",
       {file("..%2F..%2Fescaped", "x"), file("%2e%2e/escaped", "x")},
       {},
       "(installed)"},
      {"UnicodeLookalikes",
       {utf8(file("\u2024\u2024/escaped", "x")), utf8(file("\uFF0E\uFF0E/escaped", "x")),
        utf8(file("..\u2215escaped", "x")), utf8(file("..\u2044escaped", "x"))},
       {},
       "(installed)"},
      {"OverlongDotsFlaggedUtf8", {utf8(file("\xC0\xAE\xC0\xAE/escaped", "x"))}, {}, "(any)"},
      {"OverlongSlashCodePage437",
       {file("..\xC0\xAF"
             "escaped",
             "x")},
       {},
       "(any)"},
      {"LinkOutOfTheGame",
       {link(app + "Contents/Resources", "../../../../../sentinel")},
       {},
       kPath},
      {"LinkToTheStagingFolder", {link("up", "..")}, {}, kPath},
      {"LinkAbsolute", {link("abs", "/SENTINEL")}, {}, kPath},
      {"LinkThenWriteThrough",
       {link("inside", app + "Contents"), file("inside/planted", "x")},
       {},
       kPath},
      {"LinkOutThenWriteThrough", {link("out", kToSentinel), file("out/planted", "x")}, {}, kPath},
      {"LinkChainClimbsOut",
       {link("a", "b/.."), link("b", app + ".."), link("c", "a/..")},
       {},
       kPath},
      // Links the system gives up on after 40: refused, as nothing can use them.
      {"LinkLoop", {link("a", "b"), link("b", "a")}, {}, kPath},
      {"LinkChainOf41", fixtures::link_chain("hop", 41, app + "Contents"), {}, kPath},
      {"LinkChainOf40", fixtures::link_chain("hop", 40, app + "Contents"), {}, "(installed)"},
      // A name that folds to ".." is a folder's name: through a link of that name, the
      // ".." after it climbs from wherever the link leads.
      {"NameFoldingToDotDotThenClimbing",
       {fixtures::directory("d/e"), utf8(link("d/e/..\u200c", "../..")),
        utf8(link("b", "d/e/..\u200c/" + kToSentinel))},
       {},
       kPath},
      // Names that are one file where the game runs: APFS and HFS+ ignore case and
      // Unicode normalisation.
      {"LinkThenFileOfTheSameName", {link("dup", kToSentinel), file("dup", "x")}, {}, kPath},
      {"TwoLinksInDifferingOrders",
       {link("twin", "."), link("twin", kToSentinel)},
       {.reverse_central = true},
       kPath},
      {"DecomposedLinkComposedPath",
       {utf8(link("e\u0301", kToSentinel)), utf8(file("\u00e9/planted", "x"))},
       {},
       kPath},
      {"ComposedAndDecomposedFiles",
       {utf8(file("\u00e9", "1")), utf8(file("e\u0301", "2"))},
       {},
       kPath},
      {"CaseOnlyPair", {file("a/x", "1"), file("A/x", "2")}, {}, kPath},
      // HFS+ passes over a few invisible characters besides.
      {"IgnorableCharacterPair", {file("ab", "1"), utf8(file("a\u200cb", "2"))}, {}, kPath},
      {"LinkAndAPathThroughItsIgnorableVariant",
       {utf8(link("Lib\ufeff", kToSentinel)), file("Lib/planted", "x")},
       {},
       kPath},
      {"LinkAndAPathThroughItsCaseVariant",
       {link("Lib", kToSentinel), file("lib/planted", "x")},
       {},
       kPath},
      {"LinkReplacedByAFile", {file("dup", "x"), link("dup", kToSentinel)}, {}, kPath},
      {"ExecutableIsALinkToAShell", {}, {}, kPath, "sh"},
      {"ExecutableNameClimbs", {}, {}, kIncomplete, "../../../../bin/sh"},
      {"CharacterDevice", {with_mode(file("tty", ""), 0020644)}, {}, kPath},
      {"BlockDevice", {with_mode(file("disk", ""), 0060644)}, {}, kPath},
      {"Fifo", {with_mode(file("pipe", ""), 0010644)}, {}, kPath},
      {"Socket", {with_mode(file("socket", ""), 0140644)}, {}, kPath},
      {"SetuidAndSetgid", {with_mode(file("suid", "#!/bin/sh\n"), 0106755)}, {}, "(installed)"},
      // The manifest agrees with the central directory's lie, so only the local
      // headers and the data can tell.
      {"SizeDeclaredSmallButLarge",
       {announcing(file("big", std::string(300'000, 'b')), 3)},
       {},
       kReader,
       "KestrineVell",
       3 - 300'000},
      {"SizeDeclaredLargeButSmall",
       {announcing(file("small", "abc"), 300'000)},
       {},
       kReader,
       "KestrineVell",
       300'000 - 3},
      {"ManifestUnderstatesTheSize", {file("x", "1234")}, {}, kSize, "KestrineVell", -1},
      {"DuplicateNames", {file("dup", "first"), file("dup", "second")}, {}, kPath},
      {"LocalNameClimbs", {named_local(file("innocent", "x"), "../escaped")}, {}, kReader},
      // Entries that share bytes: each header sound, one entry's data holding another.
      {"EntryInsideAnother",
       {file("outer", "pad"), overlapping(file("inner", "x"), true)},
       {},
       kReader},
      {"EntryStartingInAnother",
       {file("outer", "pad"), overlapping(file("inner", "x"), false)},
       {},
       kReader},
      {"LocalNameDiffers", {named_local(file("innocent", "x"), "another")}, {}, kReader},
      {"PrefixBytes", {}, {.prefix = std::string(1000, 'p')}, "(any)"},
      {"PrefixHoldingAnotherArchive",
       {},
       {.prefix = fixtures::zip_bytes({file("../escaped", "x"), link("out", kToSentinel)})},
       "(any)"},
  };
}

void PrintTo(const Case& row, std::ostream* out) {
  *out << row.name;
}

class Hostile : public testing::TestWithParam<Case> {};

// The sentinel's absolute path stands for "/SENTINEL" in the cases.
std::string resolve(std::string text, const fs::path& sentinel) {
  for (auto at = text.find("/SENTINEL"); at != std::string::npos; at = text.find("/SENTINEL"))
    text.replace(at, 9, sentinel.string());
  return text;
}

std::vector<std::string> outside(const fs::path& dir, const fs::path& root) {
  std::vector<std::string> paths;
  for (const auto& path : tree(dir))
    if (!path.starts_with(root.filename().string())) paths.push_back(path);
  return paths;
}

// An installed build may hold nothing that acts outside it.
void expect_contained(const fs::path& build) {
  fs::path game = fs::canonical(build / "game");
  for (fs::recursive_directory_iterator it(build), end; it != end; ++it) {
    struct stat info {};
    ASSERT_EQ(::lstat(it->path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode) || S_ISLNK(info.st_mode))
        << it->path();
    EXPECT_EQ(info.st_mode & (S_ISUID | S_ISGID), 0u) << it->path();
    if (S_ISLNK(info.st_mode)) {
      // Followed as far as the system follows it; a loop inside the game goes nowhere,
      // so its lexical target is what must stay inside.
      auto lexical = (it->path().parent_path() / fs::read_symlink(it->path())).lexically_normal();
      std::error_code loop;
      auto target = fs::weakly_canonical(lexical, loop);
      if (loop) target = lexical;
      EXPECT_TRUE(target.string().starts_with(game.string() + "/"))
          << it->path() << " leads to " << target;
    }
  }
}

TEST_P(Hostile, NothingLandsOutsideTheGameFolder) {
  const Case& row = GetParam();
  test::GameFolder folder;
  fs::path sentinel = folder.dir / "sentinel";
  fs::create_directories(sentinel / "inner");
  test::write_file(sentinel / "keep", "sentinel");
  auto entries = game_entries(row.executable_name);
  if (row.executable_name == "sh")
    entries.push_back(fixtures::link(std::string(kApp) + "Contents/MacOS/sh", "/bin/sh"));
  for (auto entry : row.entries) {
    entry.name = resolve(entry.name, sentinel);
    if (entry.mode == 0120777) entry.data = resolve(entry.data, sentinel);
    entries.push_back(std::move(entry));
  }
  fixtures::GameArchive archive{folder.dir / "hostile.zip",
                                fixtures::unpacked_size(entries) + row.size_offset};
  fixtures::write_zip(archive.path, entries, row.options);
  auto manifest = folder.place(archive, 3);
  auto before = outside(folder.dir.path(), folder.root);

  auto installed = install::install_release(folder.install, manifest, std::nullopt, {});
  std::string outcome = installed                    ? "(installed)"
                        : installed.error().notice() ? installed.error().notice()->en
                                                     : kReader;
  if (row.outcome != "(any)") {
    EXPECT_EQ(outcome, row.outcome) << (installed ? "" : installed.error().describe());
  }

  EXPECT_EQ(outside(folder.dir.path(), folder.root), before)
      << "no entry appears outside the game folder";
  EXPECT_EQ(tree(sentinel), (std::vector<std::string>{"inner", "keep"}));
  EXPECT_EQ(test::read_file(sentinel / "keep"), "sentinel");
  EXPECT_TRUE(staging_folders(folder.root).empty());
  if (installed) {
    expect_contained(folder.install.build(manifest));
    auto command = folder.install.game(manifest);
    ASSERT_TRUE(command) << command.error().describe();
    EXPECT_TRUE(command->args.at(2).starts_with(folder.install.build(manifest).string() + "/"));
  } else {
    EXPECT_FALSE(fs::exists(folder.root / install::kCurrentRecord));
  }
  std::printf("HOSTILE|%s|%s\n", row.name, outcome.c_str());
}

INSTANTIATE_TEST_SUITE_P(Archives, Hostile, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kv::harness
