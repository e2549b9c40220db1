#include "release/verify.hpp"

// The low-level SHA-256 context is the one form of the state OpenSSL lets us read and
// set again (EVP keeps it opaque), and it runs the same code as EVP's SHA-256.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/messages.hpp"
#include "release/canonical.hpp"
#include "release/reader.hpp"

namespace kv::release {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Upper- and lowercase digits are both accepted; the form is checked, not the case.
Result<std::string> from_hex(std::string_view text, std::string_view what) {
  if (text.size() % 2 != 0)
    return fail(Error::plain(std::string(what) + ": odd number of hexadecimal digits"));
  std::string bytes(text.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0)
      return fail(Error::plain(std::string(what) + ": invalid hexadecimal digit"));
    bytes[i] = static_cast<char>(high << 4 | low);
  }
  return bytes;
}

bool sodium_ready() {
  // sodium_init is idempotent and thread-safe; it only selects implementations.
  return sodium_init() >= 0;
}

Result<void> check_signature(std::string_view text, std::string_view message, const Key& key) {
  KV_TRY(std::string signature, from_hex(text, "signature"));
  if (signature.size() != crypto_sign_BYTES)
    return fail(
        Error::plain("signature: expected 64 bytes, got " + std::to_string(signature.size())));
  if (!sodium_ready())
    return fail(Error::plain("libsodium failed to initialise").with(msg::signature_failed));
  // The strict form: S < L, R and A not of small order, R compared byte for byte.
  int status = crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                           reinterpret_cast<const unsigned char*>(message.data()),
                                           message.size(), key.bytes.data());
  if (status != 0)
    return fail(Error::plain("Ed25519 signature does not verify").with(msg::signature_failed));
  return {};
}

// Whether `text` is valid UTF-8 without control characters other than tab and line feed.
bool plain_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      if ((lead < 0x20 && lead != '\t' && lead != '\n') || lead == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || i + length > text.size()) return false;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = code << 6 | (next & 0x3F);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

Result<void> check_signatures(const Signed& document, const Key& key) {
  KV_CHECK(check_signature(document.signature, canonical(document.release), key));
  if (document.release.notes)
    // Notes without a valid attestation are a forgery whatever is wrong with it.
    KV_CHECK(context(check_signature(document.attestation, attested(document.release), key),
                     msg::signature_failed));
  return {};
}

Result<void> check_values(const Release& release, std::string_view platform) {
  if (release.platform != platform) return fail(msg::wrong_platform);
  if (release.version < 1 || release.version > kMaxVersion) return fail(msg::invalid_build_number);
  if (!valid_archive_name(release.archive)) return fail(msg::invalid_archive_name);
  if (release.size < 1 || release.size > kMaxArchive || release.unpacked < 1 ||
      release.unpacked > kMaxUnpacked)
    return fail(msg::invalid_block_list);
  KV_TRY(std::string digest, from_hex(release.hash, "archive hash"));
  if (digest.size() != 32) return fail(msg::invalid_block_list);
  std::uint64_t total = 0;
  for (const Chunk& chunk : release.chunks) {
    if (chunk.size < 1 || chunk.size > kMaxBlock || chunk.hash.text_size() != 64)
      return fail(msg::invalid_block_list);
    total += chunk.size;  // at most 4 MiB per block and 1M blocks in a 4 MiB document: no overflow
  }
  if (total != release.size) return fail(msg::invalid_block_list);
  if (release.notes) KV_CHECK(context(check_notes(*release.notes), msg::invalid_manifest));
  return {};
}

}  // namespace

bool valid_archive_name(std::string_view name) {
  if (name.size() < kArchivePrefix.size() + kArchiveSuffix.size()) return false;
  if (!name.starts_with(kArchivePrefix) || !name.ends_with(kArchiveSuffix)) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

Result<void> check_notes(const Notes& notes) {
  for (std::string_view text : {std::string_view(notes.en), std::string_view(notes.ru)}) {
    if (text.size() > kMaxNotes)
      return fail(
          Error::plain("patch notes are longer than " + std::to_string(kMaxNotes) + " bytes"));
    if (!plain_text(text))
      return fail(Error::plain(
          "patch notes must be UTF-8 text without control characters other than tab and line "
          "feed"));
  }
  return {};
}

std::string Key::text() const {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Key> load_release_key(std::string_view key_text) {
  auto bytes = from_hex(key_text, "release key");
  if (!bytes || bytes->size() != 32 || !sodium_ready()) return fail(msg::missing_release_key);
  Key key;
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(key.bytes.data()));
  // Rejects non-canonical encodings and points of small or mixed order.
  if (crypto_core_ed25519_is_valid_point(key.bytes.data()) != 1)
    return fail(msg::missing_release_key);
  return key;
}

Result<Signed> verified_document(std::string_view document, const Key& key,
                                 std::string_view platform) {
  if (document.size() > kMaxDocument) return fail(msg::manifest_too_large);
  auto parsed = read_signed(document);
  if (!parsed) return fail(std::move(parsed).error().with(msg::invalid_manifest));
  KV_CHECK(check_signatures(*parsed, key));
  KV_CHECK(check_values(parsed->release, platform));
  return parsed;
}

Result<Release> verified(std::string_view document, const Key& key, std::string_view platform) {
  KV_TRY(Signed parsed, verified_document(document, key, platform));
  return std::move(parsed.release);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    text[2 * i] = kHex[byte >> 4];
    text[2 * i + 1] = kHex[byte & 0xF];
  }
  return text;
}

struct Hasher::State {
  SHA256_CTX context{};
};

Hasher::Hasher() : state_(std::make_unique<State>()) {
  SHA256_Init(&state_->context);
}
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

std::optional<Hasher> Hasher::resumed(const HashState& state) {
  if (state.tail.size() != state.length % SHA256_CBLOCK) return std::nullopt;
  Hasher hasher;
  SHA256_CTX& context = hasher.state_->context;
  std::ranges::copy(state.words, context.h);
  const std::uint64_t bits = state.length * 8;
  context.Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFF);
  context.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memcpy(context.data, state.tail.data(), state.tail.size());
  context.num = static_cast<unsigned int>(state.tail.size());
  return hasher;
}

HashState Hasher::state() const {
  const SHA256_CTX& context = state_->context;
  HashState state;
  std::copy(std::begin(context.h), std::end(context.h), state.words.begin());
  state.length = ((std::uint64_t{context.Nh} << 32) | context.Nl) / 8;
  state.tail.assign(reinterpret_cast<const char*>(context.data), context.num);
  return state;
}

void Hasher::update(std::string_view bytes) {
  SHA256_Update(&state_->context, bytes.data(), bytes.size());
}

std::string Hasher::finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &state_->context);
  SHA256_Init(&state_->context);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

DigestBytes digest(std::string_view bytes) {
  DigestBytes digest{};
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr);
  return digest;
}

std::string hash(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace kv::release
