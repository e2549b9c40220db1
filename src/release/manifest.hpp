#pragma once
// The signed release manifest: one document format for game and launcher manifests,
// the game's install records and the launcher's receipts. Read by release/reader.hpp,
// written by release/canonical.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "release/digest.hpp"

namespace kv::release {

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

}  // namespace kv::release
