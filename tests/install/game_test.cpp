/*
 * Checks how game_command turns an unpacked game folder into a program and its arguments. The
 * tests build bundles with make_bundle, arrange or damage them, then compare the command with
 * args_for or the error with a notice. The outcome depends on where a bundle lies and what it is
 * called, on the executable its Info.plist names, and on a "uebridge" inside or beside it. A game
 * that lacks one of these gets a notice of its own, whereas an unreadable plist or a missing
 * folder passes on the underlying error without being reworded.
 */
#include "install/game.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/messages.hpp"
#include "fixtures/bundles.hpp"
#include "support/notices.hpp"
#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::install {
namespace {

namespace fs = std::filesystem;
using fixtures::Bridge;
using fixtures::BundleSpec;
using fixtures::PlistFormat;

// Comes back unchanged as the command's program; no test here runs it.
constexpr const char* kOpen = "/usr/bin/open";

// The order matters, since other tests pick arguments by index: 2 is the bundle and 4 the first
// one after "--args", the point from which open hands everything to the game. `bridge` is passed
// only when "uebridge" lies beside the bundle; one inside it gets no argument.
std::vector<std::string> args_for(const fs::path& bundle, std::optional<fs::path> bridge = {}) {
  std::vector<std::string> args{"-n", "-W", bundle.string(), "--args"};
  if (bridge) args.push_back("-RoomBridgePath=" + bridge->string());
  args.push_back("-game");
  args.push_back("-NoSplash");
  return args;
}

using test::notice_of;

TEST(GameCommand, FindsTheBundleInEitherPlistEncoding) {
  for (auto format : {PlistFormat::xml, PlistFormat::binary}) {
    test::TempDir dir;
    auto bundle = fixtures::make_bundle(dir / "game", {.format = format});
    auto command = game_command(dir / "game", kOpen);
    ASSERT_TRUE(command) << command.error().describe();
    EXPECT_EQ(command->program, kOpen);
    EXPECT_EQ(command->args, args_for(bundle));
    EXPECT_FALSE(command->working_dir);
  }
}

// An Info.plist as macOS accepts it: XML in UTF-8 with a byte-order mark, or in UTF-16
// with or without one, converted by the system's iconv. The executable's name is not
// ASCII, so a conversion that only drops zero bytes would not find it.
struct Encoding {
  const char* what;
  const char* iconv_target;  // empty: UTF-8 with a byte-order mark
  // The encoding named in the XML declaration. It says plain "UTF-16" even for the files without a
  // mark, so their byte order has to be worked out from the bytes themselves.
  const char* declared;
};

class PlistEncodings : public testing::TestWithParam<Encoding> {};

TEST_P(PlistEncodings, AreRead) {
  test::TempDir dir;
  const std::string executable = "Кестрин";
  auto bundle = fixtures::make_bundle(dir / "game", {.executable = executable});
  std::string xml = std::string("<?xml version=\"1.0\" encoding=\"") + GetParam().declared +
                    "\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                    executable + "</string></dict></plist>\n";
  auto plist = bundle / "Contents" / "Info.plist";
  if (*GetParam().iconv_target == '\0') {
    test::write_file(plist, "\xEF\xBB\xBF" + xml);
  } else {
    test::write_file(dir / "utf8.plist", xml);
    auto converted = test::run(
        {"iconv", "-f", "UTF-8", "-t", GetParam().iconv_target, (dir / "utf8.plist").string()});
    ASSERT_EQ(converted.status, 0) << converted.err;
    // ASCII characters become a zero byte and a value byte in UTF-16, so a zero byte proves that
    // iconv really converted the text. Without one, the case would merely repeat the UTF-8 one.
    ASSERT_NE(converted.out.find('\0'), std::string::npos);
    test::write_file(plist, converted.out);
  }
  auto command = game_command(dir / "game", kOpen);
  // The arguments do not show the executable's name, so success here is the proof that it was read
  // correctly: a garbled name would match no file in the bundle and end in an error.
  ASSERT_TRUE(command) << command.error().describe();
  EXPECT_EQ(command->args, args_for(bundle));
}

INSTANTIATE_TEST_SUITE_P(Table, PlistEncodings,
                         testing::Values(Encoding{"utf8_with_mark", "", "UTF-8"},
                                         Encoding{"utf16_with_mark", "UTF-16", "UTF-16"},
                                         Encoding{"utf16_big_endian", "UTF-16BE", "UTF-16"},
                                         Encoding{"utf16_little_endian", "UTF-16LE", "UTF-16"}),
                         [](const auto& info) { return std::string(info.param.what); });

// In little-endian order the six bytes are the mark, "<" (3C 00) and 0xD800 (00 D8), a high
// surrogate with nothing after it. The length is passed explicitly because the zero bytes would
// otherwise cut the string short.
TEST(GameCommand, MalformedUtf16PlistIsRefused) {
  test::TempDir dir;
  auto bundle = fixtures::make_bundle(dir / "game");
  // A mark, then half a unit and a lone high surrogate.
  test::write_file(bundle / "Contents" / "Info.plist", std::string("\xFF\xFE<\0\x00\xD8", 6));
  auto command = game_command(dir / "game", kOpen);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().notice(), nullptr);
}

// Layouts: which bundles exist where (relative to "game"), and which one must win.
struct Layout {
  const char* what;
  std::vector<std::string> bundles;
  std::string winner;  // empty: "Game app or uebridge not found"
  friend void PrintTo(const Layout& l, std::ostream* out) { *out << l.what; }
};

class Layouts : public testing::TestWithParam<Layout> {};

TEST_P(Layouts, PickTheRightBundle) {
  test::TempDir dir;
  auto game = dir / "game";
  fs::create_directories(game);
  for (const auto& place : GetParam().bundles) {
    fs::path path = place;
    // "sub/X.app" is split into the folder game/sub and the name X.app. A top-level name has an
    // empty parent path, so its bundle goes straight into the game folder.
    fixtures::make_bundle(game / path.parent_path(), {.name = path.filename()});
  }
  auto command = game_command(game, kOpen);
  if (GetParam().winner.empty()) {
    EXPECT_EQ(notice_of(command), Notice(msg::game_app_not_found));
  } else {
    ASSERT_TRUE(command) << command.error().describe();
    EXPECT_EQ(command->args.at(2), (game / GetParam().winner).string());
  }
}

// Depth decides before the name: a top-level "Brannock.app" beats a bundle one level down,
// although it comes last among names in the same folder. In the second row the winner is both the
// last one created and the last alphabetically, so neither of those orders can be what picks it.
// The bundle in "__MACOSX" lies at an allowed depth and is refused for its folder alone.
INSTANTIATE_TEST_SUITE_P(
    Table, Layouts,
    testing::Values(Layout{"top_level_before_sub_folder",
                           {"sub/Kestrine Vell.app", "Brannock.app"},
                           "Brannock.app"},
                    Layout{"table_order_within_a_folder",
                           {"Brannock.app", "ZizarovoDevi-Mac-Shipping.app", "ZizarovoDevi.app"},
                           "ZizarovoDevi.app"},
                    Layout{"brannock_last", {"Brannock.app"}, "Brannock.app"},
                    Layout{"one_level_down",
                           {"sub/ZizarovoDevi-Mac-Shipping.app"},
                           "sub/ZizarovoDevi-Mac-Shipping.app"},
                    Layout{"never_two_levels_down", {"a/b/Kestrine Vell.app"}, ""},
                    Layout{"never_in_macosx", {"__MACOSX/Kestrine Vell.app"}, ""},
                    Layout{"wrong_name", {"Kestrine.app"}, ""}, Layout{"empty", {}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(GameCommand, PassesOverLinkedBundlesAndFolders) {
  test::TempDir dir;
  auto real = fixtures::make_bundle(dir / "elsewhere");
  auto game = dir / "game";
  fs::create_directories(game);
  fs::create_directory_symlink(real, game / "Kestrine Vell.app");
  fs::create_directory_symlink(dir / "elsewhere", game / "linked-folder");
  EXPECT_EQ(notice_of(game_command(game, kOpen)), Notice(msg::game_app_not_found));
  // The links are still in place, so this shows that they are skipped and do not stop the search:
  // a real bundle next to them is found.
  auto second = fixtures::make_bundle(game, {.name = "ZizarovoDevi.app"});
  EXPECT_EQ(game_command(game, kOpen).value().args.at(2), second.string());
}

TEST(GameCommand, BridgeInsideWinsOverBeside) {
  test::TempDir dir;
  auto game = dir / "game";
  auto beside = fixtures::make_bundle(game / "sub", {.bridge = Bridge::beside});
  EXPECT_EQ(game_command(game, kOpen).value().args, args_for(beside, game / "sub" / "uebridge"));
  // The bridge beside the bundle stays where it is. Adding one inside is enough to make the
  // -RoomBridgePath argument disappear.
  fixtures::write_script(beside / "Contents" / "MacOS" / "uebridge", "#!/bin/sh\n");
  EXPECT_EQ(game_command(game, kOpen).value().args, args_for(beside));
}

// One U+FFFD per maximal ill-formed subpart, as a browser's TextDecoder reads the same
// bytes: a cut-short sequence is one character, bytes that never begin one are one each.
TEST(GameCommand, BridgePathIsWrittenAsUtf8Text) {
  const std::string kFffd = "\xEF\xBF\xBD";
  struct Row {
    std::string folder, shown;
  };
  // E2 82 is a sound start of a three-byte character, so when "x" cuts it short the two bytes
  // become one U+FFFD. After E0 the next byte must be A0 to BF, so in E0 80 80 the sequence fails
  // at once and each byte counts alone, giving three. ED A0 and F4 90 break off the same way, as a
  // surrogate and as a value above U+10FFFF. C0 cannot begin a character at all.
  for (const auto& [folder, shown] : std::vector<Row>{
           {"bad\xff", "bad" + kFffd},
           {"euro\xE2\x82\xAC", "euro\xE2\x82\xAC"},
           {"cut\xE2\x82x", "cut" + kFffd + "x"},
           {"cut\xF0\x9F\x98", "cut" + kFffd},
           {"overlong\xC0\xAF", "overlong" + kFffd + kFffd},
           {"overlong\xE0\x80\x80", "overlong" + kFffd + kFffd + kFffd},
           {"surrogate\xED\xA0\x80", "surrogate" + kFffd + kFffd + kFffd},
           {"beyond\xF4\x90\x80\x80", "beyond" + kFffd + kFffd + kFffd + kFffd},
           {"lone\x80\x80", "lone" + kFffd + kFffd},
       }) {
    test::TempDir dir;
    auto game = dir / "game";
    // The bridge has to lie beside the bundle, as only then does its path, and with it the
    // folder's name, appear among the arguments.
    auto bundle = fixtures::make_bundle(game / folder, {.bridge = Bridge::beside});
    auto command = game_command(game, kOpen);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->args.at(2), bundle.string());  // the bundle's path as it stands
    EXPECT_EQ(command->args.at(4), "-RoomBridgePath=" + (game / shown / "uebridge").string())
        << shown;
  }
}

struct Broken {
  const char* what;
  // Receives the path of a complete bundle and spoils one thing in it.
  std::function<void(const fs::path& bundle)> damage;
  Text expected;
  friend void PrintTo(const Broken& b, std::ostream* out) { *out << b.what; }
};

class BrokenBundles : public testing::TestWithParam<Broken> {};

TEST_P(BrokenBundles, NameWhatIsMissing) {
  test::TempDir dir;
  // The bundle is sound before the damage, so the notice can only come from what the row changed.
  auto bundle = fixtures::make_bundle(dir / "game");
  GetParam().damage(bundle);
  EXPECT_EQ(notice_of(game_command(dir / "game", kOpen)), Notice(GetParam().expected));
}

// Replaces the whole Info.plist, so a key not given in `values` is gone: passing only CFBundleName
// is how the "no_key" row removes CFBundleExecutable.
void write_plist(const fs::path& bundle, const std::map<std::string, std::string>& values) {
  test::write_file(bundle / "Contents" / "Info.plist",
                   fixtures::plist_document(values, PlistFormat::binary));
}

// Relative to the bundle, and must match the executable make_bundle creates by default. The
// "not_executable" row ignores chmod's result, so a wrong path would leave that bundle undamaged.
const fs::path kExe = fs::path("Contents") / "MacOS" / "KestrineVell";

// The notices split on whether the plist yields a string. A missing key, a number or a top value
// that is no dictionary gives missing_bundle_executable. A string that leads to no acceptable
// program gives game_executable_not_found, and the empty string belongs here because the key is
// present.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenBundles,
    testing::Values(
        Broken{"no_key",
               [](auto& b) {
                 write_plist(b, {{"CFBundleName", "x"}});
               },
               msg::missing_bundle_executable},
        Broken{"key_not_a_string",
               [](auto& b) {
                 test::write_file(b / "Contents" / "Info.plist",
                                  "<?xml version=\"1.0\"?><plist "
                                  "version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                                  "<integer>7</integer></dict></plist>");
               },
               msg::missing_bundle_executable},
        Broken{"top_value_not_a_dictionary",
               [](auto& b) {
                 test::write_file(
                     b / "Contents" / "Info.plist",
                     "<?xml version=\"1.0\"?><plist version=\"1.0\"><string>x</string></plist>");
               },
               msg::missing_bundle_executable},
        Broken{"climbing_name",
               [](auto& b) {
                 write_plist(b, {{"CFBundleExecutable", "../x"}});
               },
               msg::game_executable_not_found},
        Broken{"backslash_name",
               [](auto& b) {
                 write_plist(b, {{"CFBundleExecutable", "a\\b"}});
               },
               msg::game_executable_not_found},
        Broken{"empty_name",
               [](auto& b) {
                 write_plist(b, {{"CFBundleExecutable", ""}});
               },
               msg::game_executable_not_found},
        Broken{"not_executable", [](auto& b) { ::chmod((b / kExe).c_str(), 0644); },
               msg::game_executable_not_found},
        Broken{"executable_is_a_link",
               [](auto& b) {
                 // The program is moved to the top of the bundle and linked from its old place.
                 // The target exists and keeps its mode, so the link itself is the only ground for
                 // refusal.
                 fs::rename(b / kExe, b / "real");
                 fs::create_symlink(b / "real", b / kExe);
               },
               msg::game_executable_not_found},
        Broken{"executable_missing", [](auto& b) { fs::remove(b / kExe); },
               msg::game_executable_not_found},
        Broken{"no_bridge", [](auto& b) { fs::remove(b / "Contents" / "MacOS" / "uebridge"); },
               msg::uebridge_not_found},
        Broken{"bridge_not_executable",
               [](auto& b) { ::chmod((b / "Contents/MacOS/uebridge").c_str(), 0600); },
               msg::uebridge_not_found}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(GameCommand, UnreadablePlistIsTheReadersError) {
  test::TempDir dir;
  auto bundle = fixtures::make_bundle(dir / "game");
  // Unlike the BrokenBundles rows, where the plist parses but says the wrong thing, these contents
  // cannot be parsed: nothing at all, plain text, and XML cut off inside a key.
  for (const char* content : {"", "garbage that is no property list", "<plist><dict><key>"}) {
    test::write_file(bundle / "Contents" / "Info.plist", content);
    auto command = game_command(dir / "game", kOpen);
    ASSERT_FALSE(command);
    EXPECT_EQ(command.error().notice(), nullptr) << content;
  }
  // With the file gone, the system's own code must come through, so a missing plist can be told
  // from a malformed one.
  fs::remove(bundle / "Contents" / "Info.plist");
  auto missing = game_command(dir / "game", kOpen);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ENOENT);
}

// A folder that does not exist differs from one without a bundle: the "empty" layout gets
// game_app_not_found, this one ENOENT.
TEST(GameCommand, MissingGameFolderIsASystemError) {
  test::TempDir dir;
  auto command = game_command(dir / "absent", kOpen);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().code(), ENOENT);
}

}  // namespace
}  // namespace kv::install
