// Digest and manifest verification speed: release::hash over a large buffer, and the
// largest manifest the launcher accepts (4 MiB) verified end to end.
#include <chrono>
#include <cstdio>
#include <string>

#include "publish/publish.hpp"
#include "release/canonical.hpp"
#include "release/verify.hpp"

namespace {

double seconds_of(auto&& work) {
  auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A signed manifest of single-byte blocks, as many as fit, padded with whitespace to
// exactly the document limit: the most work a manifest can ask of the verifier.
std::string largest_manifest(const kv::publish::SecretKey& key) {
  kv::release::Release release{.platform = "macos-arm64",
                               .version = 1,
                               .archive = "ZizarovoDevi-A.zip",
                               .unpacked = 1,
                               .hash = std::string(64, '0')};
  const std::string block_hash(64, '0');
  const std::size_t per_block =
      kv::release::canonical(kv::release::Release{.chunks = {{1, block_hash}}}).size() -
      kv::release::canonical(kv::release::Release{}).size() + 1;
  release.size = (kv::release::kMaxDocument - 400) / per_block;
  release.chunks.assign(release.size, kv::release::Chunk{1, block_hash});
  std::string document = kv::release::canonical(kv::release::Signed{release, key.sign(release)});
  return document + std::string(kv::release::kMaxDocument - document.size(), ' ');
}

}  // namespace

int main() {
  std::string buffer(1ull << 30, '\x5a');
  std::string digest;
  double hash_time = seconds_of([&] { digest = kv::release::hash(buffer); });
  std::printf("release::hash 1 GiB: %.3f s, %.0f MB/s\n", hash_time,
              buffer.size() / hash_time / 1e6);

  auto key = kv::publish::SecretKey::generate();
  std::string document = largest_manifest(key);
  bool ok = false;
  double verify_time = seconds_of(
      [&] { ok = kv::release::verified(document, key.public_key(), "macos-arm64").has_value(); });
  std::printf("verify 4 MiB manifest (%zu bytes): %.3f s, %s\n", document.size(), verify_time,
              ok ? "verified" : "REFUSED");
  return ok ? 0 : 1;
}
