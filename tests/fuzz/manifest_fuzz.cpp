// Feeds arbitrary bytes to the manifest reader and verifier. Anything may be refused;
// nothing may crash, hang or leak. A document that reads must also survive the
// canonical round trip unchanged.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "release/canonical.hpp"
#include "release/manifest.hpp"
#include "release/reader.hpp"
#include "release/verify.hpp"

namespace {

const kv::release::Key& fuzz_key() {
  static const kv::release::Key key = [] {
    kv::release::Key k;
    unsigned char seed[32] = {}, secret[64];
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(k.bytes.data(), secret, seed);
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto read = kv::release::read_signed(bytes)) {
    std::string once = kv::release::canonical(*read);
    auto again = kv::release::read_signed(once);
    if (!again || kv::release::canonical(*again) != once) std::abort();
  }
  (void)kv::release::verified(bytes, fuzz_key(), "macos-arm64");
  (void)kv::release::load_release_key(bytes);
  return 0;
}
