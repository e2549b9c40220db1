#pragma once
// Making releases: the operator's secret key, cutting an archive into blocks, and
// signing the canonical release. Shared by kvl-publish and the test fixtures.

#include <array>
#include <filesystem>
#include <string>

#include "base/error.hpp"
#include "release/limits.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::publish {

inline constexpr std::uint64_t kDefaultBlock = 1 << 20;         // 1 MiB
inline constexpr std::uint64_t kMaxBlock = release::kMaxBlock;  // the most a manifest allows
// A block size of 0 asks for content-defined blocks (publish/chunking.hpp).
inline constexpr std::uint64_t kContentDefined = 0;

// An Ed25519 signing key. Stored as its 32-byte seed in hexadecimal.
class SecretKey {
 public:
  static SecretKey generate();
  static Result<SecretKey> read(const std::filesystem::path& file);
  // Creates `file` with mode 0600; refuses to overwrite an existing file.
  Result<void> write(const std::filesystem::path& file) const;

  release::Key public_key() const;
  // The signature over the canonical release, as 128 hexadecimal digits.
  std::string sign(const release::Release& release) const;
  // The attestation over the release with its patch notes, in the same form.
  std::string attest(const release::Release& release) const;

 private:
  std::string sign_bytes(std::string_view message) const;

  std::array<unsigned char, 64> secret_{};  // libsodium's seed ‖ public key form
};

struct ArchiveSpec {
  std::string platform;
  std::uint64_t version = 0;
  std::uint64_t unpacked = 0;
  std::uint64_t block_size = kContentDefined;  // or fixed blocks of this many bytes
  std::string name;                            // empty: the file's own name
};

// Cuts the archive into blocks and hashes them on all cores, the whole file beside
// them. Content-defined blocks need a ZIP archive the launcher's reader accepts.
Result<release::Release> describe_archive(const std::filesystem::path& archive,
                                          const ArchiveSpec& spec);
// The release of an archive that begins with `previous`'s archive: its blocks, the same
// sizes and digests, then content-defined blocks of what follows. Fails when the first
// bytes are not what `previous` lists.
Result<release::Release> describe_appended(const std::filesystem::path& archive,
                                           const ArchiveSpec& spec,
                                           const release::Release& previous);
// The same for bytes in memory; `spec.name` names the archive.
Result<release::Release> describe(std::string_view bytes, const ArchiveSpec& spec);
// Fixed blocks of bytes in memory (kDefaultBlock for kContentDefined), for tests that
// need a known block layout; cannot fail.
release::Release describe_bytes(std::string_view bytes, const ArchiveSpec& spec);

// Signs the release and proves the result verifies as a client would verify it, so a
// release the launcher would refuse is never published.
Result<release::Signed> sign_checked(const release::Release& release, const SecretKey& key);

}  // namespace kv::publish
