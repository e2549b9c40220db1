#pragma once
// The digest of a block as a manifest gives it, held compactly.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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

}  // namespace kv::release
