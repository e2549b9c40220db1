#include "release/digest.hpp"

#include <memory>
#include <string>

namespace kv::release {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // uppercase too: a digest text is lowercase
}

}  // namespace

Digest::Digest(std::string_view text) {
  bool digest_text = text.size() == 2 * bytes_.size();
  for (std::size_t i = 0; digest_text && i < bytes_.size(); ++i) {
    int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    digest_text = high >= 0 && low >= 0;
    bytes_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  if (!digest_text) {
    bytes_ = {};
    other_ = std::make_unique<std::string>(text);
  }
}

Digest Digest::of(const DigestBytes& bytes) {
  Digest digest;
  digest.bytes_ = bytes;
  return digest;
}

Digest::Digest(const Digest& other)
    : bytes_(other.bytes_),
      other_(other.other_ ? std::make_unique<std::string>(*other.other_) : nullptr) {}

Digest& Digest::operator=(const Digest& other) {
  if (this != &other) *this = Digest(other);
  return *this;
}

std::string Digest::text() const {
  if (other_) return *other_;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * bytes_.size(), '0');
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    text[2 * i] = kHex[bytes_[i] >> 4];
    text[2 * i + 1] = kHex[bytes_[i] & 0xF];
  }
  return text;
}

std::size_t Digest::text_size() const {
  return other_ ? other_->size() : 2 * bytes_.size();
}

bool operator==(const Digest& a, const Digest& b) {
  if (a.other_ || b.other_) return a.other_ && b.other_ && *a.other_ == *b.other_;
  return a.bytes_ == b.bytes_;
}

}  // namespace kv::release
