#pragma once
// The signed release manifest: one document format for game and launcher manifests,
// the game's install records and the launcher's receipts.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::release {

// The 32 bytes of a SHA-256 digest.
using DigestBytes = std::array<unsigned char, 32>;

// A block's digest as a manifest gives it. A manifest may list tens of thousands of
// blocks, so the usual form, a digest text of 64 lowercase hexadecimal digits, is held
// as its 32 bytes. Any other text (the format fixes only its length, and verification
// checks only that) is kept as written: it is written back unchanged and, as its text
// would, never equals a computed digest.
class Digest {
 public:
  Digest() = default;
  Digest(std::string_view text);                                       // NOLINT: texts convert
  Digest(const std::string& text) : Digest(std::string_view(text)) {}  // NOLINT
  Digest(const char* text) : Digest(std::string_view(text)) {}         // NOLINT
  static Digest of(const DigestBytes& bytes);
  Digest(const Digest& other);
  Digest& operator=(const Digest& other);
  Digest(Digest&&) noexcept = default;
  Digest& operator=(Digest&&) noexcept = default;

  std::string text() const;
  std::size_t text_size() const;
  // The bytes when the text is a digest text, else nullptr.
  const DigestBytes* bytes() const { return other_ ? nullptr : &bytes_; }
  // Whether the text equals the digest text of `computed`.
  bool matches(const DigestBytes& computed) const { return !other_ && bytes_ == computed; }
  // Equal texts.
  friend bool operator==(const Digest& a, const Digest& b);

 private:
  DigestBytes bytes_{};
  std::unique_ptr<std::string> other_;  // the text, when it is not a digest text
};

struct Chunk {
  std::uint64_t size = 0;
  Digest hash;  // of the block's bytes
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// What a release changes, as plain text in both of the page's languages.
struct Notes {
  std::string en;
  std::string ru;
  friend bool operator==(const Notes&, const Notes&) = default;
};

struct Release {
  std::string platform;
  std::uint64_t version = 0;
  std::string archive;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::string hash;  // digest text of the whole archive
  std::vector<Chunk> chunks;
  // Optional, and outside what `signature` covers: launchers that predate it skip it
  // as an unknown member and still verify the rest. `Signed::attestation` covers it.
  std::optional<Notes> notes;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Signed {
  Release release;
  std::string signature;  // 128 hexadecimal digits
  // A second signature, over the release with its notes (attested()); empty when the
  // release has none.
  std::string attestation;
  friend bool operator==(const Signed&, const Signed&) = default;
};

// Strict reader: objects (any member order, unknown members skipped, duplicates
// refused) or arrays in declaration order; integers only as unsigned 64-bit values.
Result<Signed> read_signed(std::string_view document);

// Compact JSON, members in declaration order: the bytes the signature covers
// (Release, without its notes) and the stored form of install records (Signed, notes
// and attestation included when there are notes).
std::string canonical(const Release& release);
std::string canonical(const Signed& document);
// The bytes the attestation covers: the canonical release with "notes" after "chunks".
std::string attested(const Release& release);

}  // namespace kv::release
