#pragma once
// Turning document bytes into a trusted Release, and the digest text used for every
// comparison of blocks and archives.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "release/limits.hpp"
#include "release/manifest.hpp"

namespace kv::release {

// An Ed25519 public key that decoded to a valid curve point.
struct Key {
  std::array<unsigned char, 32> bytes{};
  // 64 lowercase hexadecimal digits.
  std::string text() const;
};

// Decodes the key text; fails with "Missing release key" unless it is 64 hexadecimal
// digits naming a valid point.
Result<Key> load_release_key(std::string_view key_text);

// The archive name every launcher accepts: kArchivePrefix, then ASCII letters, digits,
// '-', '.' and '_', ending in kArchiveSuffix.
bool valid_archive_name(std::string_view name);

// Patch notes are plain text: valid UTF-8, no control character but tab and line feed,
// at most kMaxNotes bytes per language.
Result<void> check_notes(const Notes& notes);

// Size bound, parse, strict Ed25519 over the canonical release (and over the attested
// release when it has notes), then the value rules.
Result<Signed> verified_document(std::string_view document, const Key& key,
                                 std::string_view platform);
Result<Release> verified(std::string_view document, const Key& key, std::string_view platform);

// SHA-256 as 64 lowercase hexadecimal digits.
std::string hash(std::string_view bytes);
// The same digest as its 32 bytes, for comparing with a block's Digest without
// writing the text.
DigestBytes digest(std::string_view bytes);

// Where a SHA-256 stands after some bytes, before its final padding: enough to go on
// hashing later, in another process, as if it had never stopped.
struct HashState {
  std::uint64_t length = 0;              // bytes hashed
  std::array<std::uint32_t, 8> words{};  // the state after the first length / 64 blocks
  std::string tail;                      // the last length % 64 bytes, not yet compressed
  bool operator==(const HashState&) const = default;
};

// Incremental form of hash(), for data that arrives in pieces.
class Hasher {
 public:
  Hasher();
  // Goes on from `state`; nothing when the state cannot be one (its tail's length).
  static std::optional<Hasher> resumed(const HashState& state);
  HashState state() const;
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::string_view bytes);
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lowercase hexadecimal of bytes, high nibble first.
std::string to_hex(std::string_view bytes);

}  // namespace kv::release
