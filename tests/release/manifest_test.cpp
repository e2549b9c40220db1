#include "release/manifest.hpp"

#include <gtest/gtest.h>

#include <cctype>

#include "release/canonical.hpp"
#include "release/reader.hpp"
#include "release/verify.hpp"

namespace kv::release {
namespace {

constexpr std::string_view kHash =
    "00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff00ff";

std::string release_object(std::string_view archive_text = "\"ZizarovoDevi-A.zip\"",
                           std::string_view extra = "") {
  return std::string(R"({"platform":"macos-arm64","version":7,"archive":)") +
         std::string(archive_text) + R"(,"size":3,"unpacked":9,"hash":")" + std::string(kHash) +
         R"(","chunks":[{"size":3,"hash":")" + std::string(kHash) + "\"}]" + std::string(extra) +
         "}";
}

std::string document(std::string_view release) {
  return std::string(R"({"release":)") + std::string(release) + R"(,"signature":"ab"})";
}

Release expected_release() {
  return {
      "macos-arm64", 7, "ZizarovoDevi-A.zip", 3, 9, std::string(kHash), {{3, std::string(kHash)}}};
}

TEST(ReadSigned, ReadsTheObjectForm) {
  auto read = read_signed(document(release_object()));
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->release, expected_release());
  EXPECT_EQ(read->signature, "ab");
}

TEST(ReadSigned, ReadsArraysInDeclarationOrderAndMembersInAnyOrder) {
  std::string arrays = std::string(R"([["macos-arm64",7,"ZizarovoDevi-A.zip",3,9,")") +
                       std::string(kHash) + R"(",[[3,")" + std::string(kHash) + R"("]]],"ab"])";
  std::string shuffled =
      std::string(R"( {"signature":"ab","release":{"chunks":[{"hash":")") + std::string(kHash) +
      R"(","size":3}],"hash":")" + std::string(kHash) +
      R"(","unpacked":9,"size":3,"archive":"ZizarovoDevi-A.zip","version":7,"platform":"macos-arm64"}})"
      "\n\t\r ";
  for (const auto& text : {arrays, shuffled}) {
    auto read = read_signed(text);
    ASSERT_TRUE(read) << text << ": " << read.error().describe();
    EXPECT_EQ(read->release, expected_release());
  }
}

TEST(ReadSigned, SkipsUnknownMembersWhateverTheirValue) {
  std::string extra =
      R"(,"comment":{"nested":[1,-2.5e3,{"size":1,"size":2}],"x":null},"more":[[[[]]]])";
  auto read = read_signed(document(release_object("\"ZizarovoDevi-A.zip\"", extra)));
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->release, expected_release());
  EXPECT_EQ(canonical(read->release), canonical(expected_release()));
}

TEST(ReadSigned, DecodesEscapesBeforeUse) {
  auto read = read_signed(document(release_object(R"("ZizarovoDevi-\u0041.zip")")));
  ASSERT_TRUE(read);
  EXPECT_EQ(canonical(read->release), canonical(expected_release()));
}

TEST(ReadSigned, AcceptsTheFullUnsignedRangeAndZero) {
  std::string text = document(release_object());
  auto at = text.find("\"version\":7");
  for (std::string value : {"0", "18446744073709551615"}) {
    std::string changed = text;
    changed.replace(at, 11, "\"version\":" + value);
    auto read = read_signed(changed);
    ASSERT_TRUE(read) << value;
    EXPECT_EQ(std::to_string(read->release.version), value);
  }
}

TEST(ReadSigned, AcceptsAnEmptyBlockList) {
  std::string text = std::string(
      R"({"release":{"platform":"p","version":1,"archive":"a","size":0,"unpacked":0,"hash":"h","chunks":[]},"signature":""})");
  auto read = read_signed(text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->release.chunks.empty());
}

struct Malformed {
  std::string name;
  std::string from;
  std::string to;
  friend void PrintTo(const Malformed& c, std::ostream* out) { *out << c.name; }
};

class ReadSignedRejects : public testing::TestWithParam<Malformed> {};

TEST_P(ReadSignedRejects, TheDocument) {
  std::string text = document(release_object());
  const Malformed& c = GetParam();
  if (!c.from.empty()) {
    auto at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
  } else {
    text = c.to;
  }
  EXPECT_FALSE(read_signed(text)) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadSignedRejects,
    testing::Values(
        Malformed{"fraction", "\"version\":7", "\"version\":7.0"},
        Malformed{"negative", "\"version\":7", "\"version\":-1"},
        Malformed{"negative_zero", "\"version\":7", "\"version\":-0"},
        Malformed{"exponent", "\"version\":7", "\"version\":7e0"},
        Malformed{"string_number", "\"version\":7", "\"version\":\"7\""},
        Malformed{"overflow", "\"version\":7", "\"version\":18446744073709551616"},
        Malformed{"duplicate_equal", "\"size\":3,", "\"size\":3,\"size\":3,"},
        Malformed{"duplicate_unknown_key", "\"size\":3,", "\"size\":3,\"note\":1,\"note\":1,"},
        Malformed{"byte_order_mark", "{\"release\":", "\xEF\xBB\xBF{\"release\":"},
        Malformed{"duplicate_record_key", "\"signature\":\"ab\"",
                  "\"signature\":\"ab\",\"release\":{}"},
        Malformed{"missing_key", "\"unpacked\":9,", ""},
        Malformed{"text_as_number", "\"archive\":\"ZizarovoDevi-A.zip\"", "\"archive\":5"},
        Malformed{"chunks_object", "\"chunks\":[", "\"chunks\":{\"a\":["},
        Malformed{"chunk_scalar", "\"chunks\":[", "\"chunks\":[1,"},
        Malformed{"signature_null", "\"signature\":\"ab\"", "\"signature\":null"},
        Malformed{"trailing_garbage", "\"ab\"}", "\"ab\"} x"},
        Malformed{"two_values", "\"ab\"}", "\"ab\"} {}"},
        Malformed{"nul_byte", "\"ab\"}", std::string("\"ab\"}\0", 6)},
        Malformed{"nul_in_text", "\"ab\"", std::string("\"a\0b\"", 5)},
        Malformed{"invalid_utf8", "\"ab\"", "\"a\xff\""},
        Malformed{"short_array", "", R"([["p",1,"a",1,1,"h"],"s"])"},
        Malformed{"long_array", "", R"([["p",1,"a",1,1,"h",[],0],"s"])"},
        Malformed{"top_level_array_short", "", R"([["p",1,"a",1,1,"h",[]]])"},
        Malformed{"top_level_scalar", "", "7"}, Malformed{"empty", "", ""},
        Malformed{"truncated", "", R"({"release":{"platform":"p")"}),
    [](const auto& info) { return info.param.name; });

// A repeated key is one of a record's own object; distinct unknown members are fine.
TEST(ReadSigned, DistinctUnknownMembersAreSkipped) {
  auto read = read_signed(document(release_object(
      "\"ZizarovoDevi-A.zip\"", ",\"x\":{\"a\":1,\"b\":{\"a\":2}},\"y\":{\"a\":3}")));
  EXPECT_TRUE(read) << read.error().describe();
}

TEST(ReadSigned, SurvivesDeepNestingInASkippedMember) {
  std::string deep(200'000, '[');
  deep += std::string(200'000, ']');
  EXPECT_TRUE(read_signed(document(release_object("\"ZizarovoDevi-A.zip\"", ",\"x\":" + deep))));
  EXPECT_FALSE(read_signed(std::string(200'000, '[')));
}

TEST(Canonical, IsCompactOrderedAndStable) {
  Release release = expected_release();
  std::string bytes = canonical(Signed{release, "ab"});
  EXPECT_EQ(bytes, document(release_object()));
  auto again = read_signed(bytes);
  ASSERT_TRUE(again);
  EXPECT_EQ(canonical(*again), bytes);
}

TEST(Canonical, EscapesOnlyWhatJsonRequires) {
  Release release{.platform = "a\"b\\c\b\f\n\r\t\x01\x1f/\x7f\xc3\xa9"};
  std::string bytes = canonical(release);
  EXPECT_EQ(bytes.substr(0, bytes.find(",\"version\"")),
            "{\"platform\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xc3\xa9\"");
  EXPECT_NE(bytes.find("\"chunks\":[]"), std::string::npos);
}

// Patch notes: an optional member of the release, read as an object (or a pair) of the
// two texts and written after the chunks only where the attestation covers them.
TEST(Notes, AreReadWhenPresentAndAbsentOtherwise) {
  auto without = read_signed(document(release_object()));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->release.notes);
  for (std::string_view notes :
       {R"({"ru":"Новое","en":"New\nline"})", R"(["New\nline","Новое"])"}) {
    auto read = read_signed(
        document(release_object("\"ZizarovoDevi-A.zip\"", ",\"notes\":" + std::string(notes))));
    ASSERT_TRUE(read) << notes << ": " << read.error().describe();
    ASSERT_TRUE(read->release.notes);
    EXPECT_EQ(*read->release.notes, (Notes{"New\nline", "Новое"}));
  }
}

TEST(Notes, RefuseWhatIsNotTheirTwoTexts) {
  for (std::string_view notes :
       {R"({"en":"a"})", R"({"en":"a","ru":"b","en":"c"})", R"({"en":"a","ru":7})", R"("plain")",
        R"(["a"])", R"(null)", R"({"en":"a","ru":"b","x":{"en":1}})"}) {
    auto read = read_signed(
        document(release_object("\"ZizarovoDevi-A.zip\"", ",\"notes\":" + std::string(notes))));
    // An unknown member beside the texts is skipped as everywhere else.
    bool skipped_extra = notes.find("\"x\"") != std::string_view::npos;
    EXPECT_EQ(read.has_value(), skipped_extra) << notes;
  }
  EXPECT_FALSE(read_signed(document(release_object(
      "\"ZizarovoDevi-A.zip\"", R"(,"notes":{"en":"a","ru":"b"},"notes":{"en":"a","ru":"b"})"))));
}

TEST(Notes, StayOutOfTheSignedBytesAndInTheStoredForm) {
  Release release = expected_release();
  release.notes = Notes{"Tab\there", "Ёж"};
  EXPECT_EQ(canonical(release), canonical(expected_release()));
  EXPECT_EQ(attested(release),
            release_object("\"ZizarovoDevi-A.zip\"", R"(,"notes":{"en":"Tab\there","ru":"Ёж"})"));
  std::string stored = canonical(Signed{release, "ab", "cd"});
  EXPECT_TRUE(stored.ends_with(R"(,"signature":"ab","attestation":"cd"})")) << stored;
  auto again = read_signed(stored);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (Signed{release, "ab", "cd"}));
  EXPECT_EQ(canonical(*again), stored);
  // Without notes there is nothing to attest: the stored form is the one it always was.
  EXPECT_EQ(canonical(Signed{expected_release(), "ab", "cd"}), document(release_object()));
}

}  // namespace
}  // namespace kv::release

namespace kv::release {
namespace {

// Block digests are held as bytes, yet every text the format allows comes back as
// written and compares as its text would.
class BlockDigestText : public testing::TestWithParam<std::string> {};

TEST_P(BlockDigestText, IsWrittenBackUnchanged) {
  const std::string& text = GetParam();
  Release release{.chunks = {{3, text}}};
  std::string bytes = canonical(release);
  EXPECT_NE(bytes.find("\"hash\":\"" + text + "\""), std::string::npos) << bytes;
  auto again = read_signed("{\"release\":" + bytes + ",\"signature\":\"\"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->release.chunks[0].hash.text(), text);
  EXPECT_EQ(again->release.chunks[0].hash.text_size(), text.size());
  EXPECT_EQ(canonical(again->release), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, BlockDigestText,
    testing::Values(hash("abc"), hash("abc").substr(0, 63), std::string(64, 'z'), "",
                    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));

TEST(BlockDigest, MatchesOnlyTheLowercaseTextOfTheComputedDigest) {
  const std::string lower = hash("abc");
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(Digest(lower).matches(digest("abc")));
  EXPECT_FALSE(Digest(upper).matches(digest("abc")));
  EXPECT_FALSE(Digest(lower).matches(digest("abd")));
  EXPECT_NE(Digest(lower), Digest(upper));
  EXPECT_EQ(Digest(upper), Digest(upper));
  EXPECT_EQ(Digest::of(digest("abc")), Digest(lower));
}

}  // namespace
}  // namespace kv::release
