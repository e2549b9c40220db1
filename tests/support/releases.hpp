#pragma once
// Key pairs and signed manifests for tests, made at run time with the same library
// the operator's kvl-publish uses. Signing here is unchecked on purpose, so tests can
// sign releases whose values the launcher must refuse.

#include <string>
#include <string_view>

#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::test {

class Signer {
 public:
  release::Key key() const { return secret_.public_key(); }
  std::string key_text() const { return key().text(); }
  const publish::SecretKey& secret() const { return secret_; }

  release::Signed sign(const release::Release& release) const {
    release::Signed document{release, secret_.sign(release)};
    if (release.notes) document.attestation = secret_.attest(release);
    return document;
  }
  std::string document(const release::Release& release) const {
    return release::canonical(sign(release));
  }

  // A release describing `archive`, cut into blocks of `block` bytes.
  static release::Release release_of(std::string_view archive, std::uint64_t version = 1,
                                     std::uint64_t block = 1 << 20,
                                     std::string platform = "macos-arm64",
                                     std::string name = "ZizarovoDevi-Game.zip",
                                     std::uint64_t unpacked = 1) {
    return publish::describe_bytes(archive, {.platform = std::move(platform),
                                             .version = version,
                                             .unpacked = unpacked,
                                             .block_size = block,
                                             .name = std::move(name)});
  }

 private:
  publish::SecretKey secret_ = publish::SecretKey::generate();
};

}  // namespace kv::test
