#pragma once
// The signed release manifest: one document format for game and launcher manifests,
// the game's install records and the launcher's receipts.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kv::release {

struct Chunk {
  std::uint64_t size = 0;
  std::string hash;  // digest text of the block's bytes
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

struct Release {
  std::string platform;
  std::uint64_t version = 0;
  std::string archive;
  std::uint64_t size = 0;
  std::uint64_t unpacked = 0;
  std::string hash;  // digest text of the whole archive
  std::vector<Chunk> chunks;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Signed {
  Release release;
  std::string signature;  // 128 hexadecimal digits
  friend bool operator==(const Signed&, const Signed&) = default;
};

// Strict reader: objects (any member order, unknown members skipped, duplicates
// refused) or arrays in declaration order; integers only as unsigned 64-bit values.
Result<Signed> read_signed(std::string_view document);

// Compact JSON, members in declaration order: the bytes the signature covers
// (Release) and the stored form of install records (Signed).
std::string canonical(const Release& release);
std::string canonical(const Signed& document);

}  // namespace kv::release
