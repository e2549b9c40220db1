#include "release/verify.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/messages.hpp"
#include "support/notices.hpp"
#include "support/releases.hpp"

namespace kv::release {
namespace {

const std::string kGame = "macos-arm64";

Release valid_release() {
  return test::Signer::release_of("abcdefgh", 7, 3);
}

using test::notice_of;

TEST(Verified, AcceptsASignedRelease) {
  test::Signer signer;
  auto verified_release = verified(signer.document(valid_release()), signer.key(), kGame);
  ASSERT_TRUE(verified_release) << verified_release.error().describe();
  EXPECT_EQ(*verified_release, valid_release());
}

TEST(Verified, IgnoresDocumentLayoutAndUnknownMembers) {
  test::Signer signer;
  std::string bytes = signer.document(valid_release());
  bytes.insert(bytes.find("\"platform\""), "\"comment\":\"hello\", ");
  bytes = "\n " + bytes + " \n";
  EXPECT_TRUE(verified(bytes, signer.key(), kGame));
}

TEST(Verified, BoundsTheDocumentBeforeParsing) {
  test::Signer signer;
  std::string bytes = signer.document(valid_release());
  std::string exact = bytes + std::string(kMaxDocument - bytes.size(), ' ');
  EXPECT_TRUE(verified(exact, signer.key(), kGame));
  EXPECT_EQ(notice_of(verified(exact + " ", signer.key(), kGame)), Notice(msg::manifest_too_large));
}

TEST(Verified, WrapsParseErrorsInTheManifestNotice) {
  test::Signer signer;
  auto result = verified("{\"release\":", signer.key(), kGame);
  ASSERT_FALSE(result);
  EXPECT_EQ(Notice::from(result.error()), Notice(msg::invalid_manifest));
  EXPECT_GT(result.error().layers().size(), 1u);  // the parser's own error stays beneath it
}

TEST(Verified, ChecksTheSignatureBeforeTheValues) {
  test::Signer signer, stranger;
  std::string bytes = signer.document(valid_release());
  std::string altered = bytes;
  altered.replace(altered.find("macos-arm64"), 11, "macos-arm65");
  EXPECT_EQ(notice_of(verified(altered, signer.key(), kGame)), Notice(msg::signature_failed));
  EXPECT_EQ(notice_of(verified(bytes, stranger.key(), kGame)), Notice(msg::signature_failed));
  EXPECT_EQ(notice_of(verified(bytes, signer.key(), "launcher-macos-arm64")),
            Notice(msg::wrong_platform));
}

TEST(Verified, SignatureTextErrorsArePlain) {
  test::Signer signer;
  Signed document = signer.sign(valid_release());
  for (std::string signature : {document.signature + "a", "zz" + document.signature.substr(2),
                                document.signature.substr(2), document.signature + "00"}) {
    Signed changed = document;
    changed.signature = signature;
    auto result = verified(canonical(changed), signer.key(), kGame);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().notice(), nullptr) << signature;
  }
  Signed upper = document;
  for (char& c : upper.signature) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verified(canonical(upper), signer.key(), kGame));
}

Release with_notes(std::string en = "Faster maps.\n\tNew rifle.", std::string ru = "Быстрее.") {
  Release release = valid_release();
  release.notes = Notes{std::move(en), std::move(ru)};
  return release;
}

// A launcher that predates notes skips them: its reader yields the release without
// them, whose signature must still verify.
TEST(VerifiedNotes, AnOlderReaderStillVerifiesTheRelease) {
  test::Signer signer;
  Signed document = signer.sign(with_notes());
  auto read = verified_document(canonical(document), signer.key(), kGame);
  ASSERT_TRUE(read) << read.error().describe();
  EXPECT_EQ(read->release.notes, with_notes().notes);
  Signed older{valid_release(), document.signature};
  EXPECT_TRUE(verified(canonical(older), signer.key(), kGame));
}

TEST(VerifiedNotes, TheAttestationCoversTheNotes) {
  test::Signer signer, stranger;
  Signed document = signer.sign(with_notes());
  Signed altered = document;
  altered.release.notes->ru = "Подмена.";
  Signed unattested = document;
  unattested.attestation.clear();
  Signed foreign = document;
  foreign.attestation = stranger.sign(with_notes()).attestation;
  Signed swapped = document;
  swapped.attestation = document.signature;
  for (const Signed& bad : {altered, unattested, foreign, swapped})
    EXPECT_EQ(notice_of(verified(canonical(bad), signer.key(), kGame)),
              Notice(msg::signature_failed));
}

TEST(VerifiedNotes, ArePlainTextOfBoundedLength) {
  struct Case {
    std::string en;
    bool accepted;
  };
  const std::string longest(kMaxNotes, 'a');
  for (const Case& c :
       {Case{longest, true}, Case{longest + "a", false}, Case{"", true},
        Case{"line\nnext\ttab", true}, Case{"bell\a", false}, Case{"cr\r\n", false},
        Case{"del\x7f", false}, Case{"cut \xd0", false}, Case{"overlong \xc0\xaf", false},
        Case{"surrogate \xed\xa0\x80", false}, Case{"emoji \xf0\x9f\x8e\xae", true}}) {
    test::Signer signer;
    for (bool russian : {false, true}) {
      Release release = russian ? with_notes("ok", c.en) : with_notes(c.en, "ok");
      auto result = verified(signer.document(release), signer.key(), kGame);
      if (c.accepted)
        EXPECT_TRUE(result) << c.en.substr(0, 40);
      else
        EXPECT_EQ(notice_of(result), Notice(msg::invalid_manifest)) << c.en.substr(0, 40);
    }
  }
}

struct ValueCase {
  std::string name;
  void (*change)(Release&);
  std::optional<Text> notice;  // nullopt: accepted
  friend void PrintTo(const ValueCase& c, std::ostream* out) { *out << c.name; }
};

class VerifiedValues : public testing::TestWithParam<ValueCase> {};

TEST_P(VerifiedValues, FollowTheRules) {
  test::Signer signer;
  Release release = valid_release();
  GetParam().change(release);
  auto result = verified(signer.document(release), signer.key(), kGame);
  if (!GetParam().notice) {
    EXPECT_TRUE(result) << result.error().describe();
  } else {
    EXPECT_EQ(notice_of(result), Notice(*GetParam().notice));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedValues,
    testing::Values(
        ValueCase{"platform_case", [](Release& r) { r.platform = "MACOS-arm64"; },
                  msg::wrong_platform},
        ValueCase{"version_max", [](Release& r) { r.version = 99'999'999'999'999; }, std::nullopt},
        ValueCase{"version_too_big", [](Release& r) { r.version = 100'000'000'000'000; },
                  msg::invalid_build_number},
        ValueCase{"version_zero", [](Release& r) { r.version = 0; }, msg::invalid_build_number},
        ValueCase{"shortest_name", [](Release& r) { r.archive = "ZizarovoDevi-.zip"; },
                  std::nullopt},
        ValueCase{"name_space", [](Release& r) { r.archive = "ZizarovoDevi-a b.zip"; },
                  msg::invalid_archive_name},
        ValueCase{"name_slash", [](Release& r) { r.archive = "ZizarovoDevi-a/b.zip"; },
                  msg::invalid_archive_name},
        ValueCase{"name_non_ascii", [](Release& r) { r.archive = "ZizarovoDevi-\xc3\xa9.zip"; },
                  msg::invalid_archive_name},
        ValueCase{"name_capital_extension", [](Release& r) { r.archive = "ZizarovoDevi-a.ZIP"; },
                  msg::invalid_archive_name},
        ValueCase{"name_prefix_overlap", [](Release& r) { r.archive = "ZizarovoDevi.zip"; },
                  msg::invalid_archive_name},
        ValueCase{"size_zero", [](Release& r) { r.size = 0; }, msg::invalid_block_list},
        ValueCase{"size_too_big", [](Release& r) { r.size = 68'719'476'737; },
                  msg::invalid_block_list},
        ValueCase{"unpacked_zero", [](Release& r) { r.unpacked = 0; }, msg::invalid_block_list},
        ValueCase{"unpacked_max", [](Release& r) { r.unpacked = 137'438'953'472; }, std::nullopt},
        ValueCase{"unpacked_too_big", [](Release& r) { r.unpacked = 137'438'953'473; },
                  msg::invalid_block_list},
        ValueCase{"hash_upper",
                  [](Release& r) {
                    for (char& c : r.hash) c = static_cast<char>(std::toupper(c));
                  },
                  std::nullopt},
        ValueCase{"hash_short", [](Release& r) { r.hash.resize(62); }, msg::invalid_block_list},
        ValueCase{"block_hash_short",
                  [](Release& r) { r.chunks[0].hash = r.chunks[0].hash.text().substr(0, 63); },
                  msg::invalid_block_list},
        ValueCase{"block_hash_unexamined",
                  [](Release& r) { r.chunks[0].hash = std::string(64, 'z'); }, std::nullopt},
        ValueCase{"block_zero",
                  [](Release& r) {
                    r.chunks.insert(r.chunks.begin(), Chunk{0, std::string(64, '0')});
                  },
                  msg::invalid_block_list},
        ValueCase{"block_max",
                  [](Release& r) {
                    r.chunks = {{4'194'304, std::string(64, '0')}};
                    r.size = 4'194'304;
                  },
                  std::nullopt},
        ValueCase{"block_too_big",
                  [](Release& r) {
                    r.chunks = {{4'194'305, std::string(64, '0')}};
                    r.size = 4'194'305;
                  },
                  msg::invalid_block_list},
        ValueCase{"sum_short", [](Release& r) { r.size += 1; }, msg::invalid_block_list},
        ValueCase{"sum_long", [](Release& r) { r.size -= 1; }, msg::invalid_block_list},
        ValueCase{"no_blocks", [](Release& r) { r.chunks.clear(); }, msg::invalid_block_list}),
    [](const auto& info) { return info.param.name; });

TEST(Verified, ArchiveHashWithBadDigitsIsPlain) {
  test::Signer signer;
  Release release = valid_release();
  release.hash[0] = 'g';
  auto result = verified(signer.document(release), signer.key(), kGame);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().notice(), nullptr);
}

// Only the strict form of Ed25519 verifies.
TEST(Verified, RefusesNonCanonicalS) {
  test::Signer signer;
  Signed document = signer.sign(valid_release());
  std::string raw(64, '\0');
  for (int i = 0; i < 64; ++i)
    raw[i] = static_cast<char>(std::stoi(document.signature.substr(2 * i, 2), nullptr, 16));
  // S + L is the same scalar mod L; only a lax verifier accepts it.
  static const unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                      0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                      0,    0,    0,    0,    0,    0,    0,    0,
                                      0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + L[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  document.signature = to_hex(raw);
  EXPECT_EQ(notice_of(verified(canonical(document), signer.key(), kGame)),
            Notice(msg::signature_failed));
}

TEST(Verified, RefusesASmallOrderR) {
  test::Signer signer;
  Signed document = signer.sign(valid_release());
  std::string raw(64, '\0');
  raw[0] = 1;  // R = the identity point, S = 0
  document.signature = to_hex(raw);
  EXPECT_EQ(notice_of(verified(canonical(document), signer.key(), kGame)),
            Notice(msg::signature_failed));
}

TEST(LoadReleaseKey, AcceptsAValidKeyText) {
  test::Signer signer;
  auto key = load_release_key(signer.key_text());
  ASSERT_TRUE(key);
  EXPECT_EQ(key->text(), signer.key_text());
  std::string upper = signer.key_text();
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(load_release_key(upper));
}

TEST(LoadReleaseKey, RefusesUnusableKeys) {
  test::Signer signer;
  std::string identity = "01" + std::string(62, '0');
  // A valid key plus a point of order 8: same signatures for a lax verifier.
  unsigned char small_order[32] = {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
                                   0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
                                   0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05};
  unsigned char mixed[32];
  ASSERT_EQ(crypto_core_ed25519_add(mixed, signer.key().bytes.data(), small_order), 0);
  std::string mixed_text = to_hex(std::string_view(reinterpret_cast<char*>(mixed), 32));
  for (std::string text :
       {std::string(), signer.key_text().substr(2), signer.key_text() + "00",
        "zz" + signer.key_text().substr(2), identity,
        to_hex(std::string_view(reinterpret_cast<char*>(small_order), 32)), mixed_text}) {
    auto key = load_release_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(Notice::from(key.error()), Notice(msg::missing_release_key));
  }
}

TEST(Hash, IsLowercaseSha256) {
  EXPECT_EQ(hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Hasher hasher;
  hasher.update("a");
  hasher.update("bc");
  EXPECT_EQ(hasher.finish(), hash("abc"));
}

// A digest stopped anywhere, its state kept as bytes and taken up again, ends as if it
// had never stopped: at block boundaries, inside a block, at the very start.
TEST(Hasher, GoesOnFromAKeptStateAsIfItHadNeverStopped) {
  std::string bytes;
  for (int i = 0; bytes.size() < 10'000; ++i) bytes += std::to_string(i * 7919) + ",";
  for (std::size_t split : {0u, 1u, 63u, 64u, 65u, 128u, 4095u, 9999u}) {
    SCOPED_TRACE(split);
    Hasher first;
    first.update(std::string_view(bytes).substr(0, split));
    HashState kept = first.state();
    EXPECT_EQ(kept.length, split);
    EXPECT_EQ(kept.tail, bytes.substr(split - split % 64, split % 64));
    auto resumed = Hasher::resumed(kept);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->state(), kept);
    resumed->update(std::string_view(bytes).substr(split));
    EXPECT_EQ(resumed->finish(), hash(bytes));
  }
  // A tail that cannot follow that many bytes is no state.
  EXPECT_FALSE(Hasher::resumed({.length = 70, .tail = "x"}));
  EXPECT_FALSE(Hasher::resumed({.length = 64, .tail = std::string(64, 'x')}));
}

}  // namespace
}  // namespace kv::release
