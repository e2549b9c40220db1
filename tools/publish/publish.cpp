#include "publish/publish.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <thread>
#include <vector>

#include "platform/descriptor.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "publish/chunking.hpp"
#include "publish/mapped_file.hpp"
#include "release/canonical.hpp"

namespace kv::publish {
namespace {

void ensure_sodium() {
  if (sodium_init() < 0) std::abort();  // only fails when the CPU lacks basic features
}

// The release of `bytes` cut into `blocks`: the blocks are hashed on every core, the
// whole archive on one more thread beside them.
release::Release hashed(std::string_view bytes, const std::vector<std::uint64_t>& blocks,
                        const ArchiveSpec& spec) {
  release::Release release{.platform = spec.platform,
                           .version = spec.version,
                           .archive = spec.name,
                           .size = bytes.size(),
                           .unpacked = spec.unpacked};
  release.chunks.resize(blocks.size());
  std::vector<std::uint64_t> starts(blocks.size());
  for (std::size_t i = 1; i < blocks.size(); ++i) starts[i] = starts[i - 1] + blocks[i - 1];

  std::atomic<std::size_t> next{0};
  auto hash_blocks = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < blocks.size();)
      release.chunks[i] = {blocks[i], release::hash(bytes.substr(starts[i], blocks[i]))};
  };
  {
    std::jthread whole([&] { release.hash = release::hash(bytes); });
    unsigned cores = platform::usable_cores();
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < cores; ++i) workers.emplace_back(hash_blocks);
    hash_blocks();
  }
  return release;
}

// A secret key file is keygen's 64 hexadecimal digits and a line feed; room for an
// editor's additions, nothing like a file that is no key at all.
constexpr std::uint64_t kMaxSecretFile = 4096;

// The first run of non-space characters of `text`.
std::string first_word(std::string_view text) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto start = std::ranges::find_if_not(text, space);
  auto end = std::find_if(start, text.end(), space);
  return std::string(start, end);
}

}  // namespace

SecretKey SecretKey::generate() {
  ensure_sodium();
  SecretKey key;
  std::array<unsigned char, 32> public_key{};
  crypto_sign_keypair(public_key.data(), key.secret_.data());
  return key;
}

Result<SecretKey> SecretKey::read(const std::filesystem::path& file) {
  KV_TRY(std::string bytes,
         context(platform::read_file(file, kMaxSecretFile, platform::FinalLink::followed),
                 "cannot read secret key " + file.string()));
  std::string text = first_word(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  if (text.size() != 64 || !std::ranges::all_of(text, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c));
      }))
    return fail(Error::plain(file.string() + " does not hold a secret key"));
  std::array<unsigned char, 32> seed{};
  for (std::size_t i = 0; i < 32; ++i)
    seed[i] = static_cast<unsigned char>(std::stoi(text.substr(2 * i, 2), nullptr, 16));
  ensure_sodium();
  SecretKey key;
  std::array<unsigned char, 32> public_key{};
  crypto_sign_seed_keypair(public_key.data(), key.secret_.data(), seed.data());
  sodium_memzero(seed.data(), seed.size());
  return key;
}

Result<void> SecretKey::write(const std::filesystem::path& file) const {
  platform::Descriptor out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) return fail(Error::last_system("create " + file.string()));
  std::string text =
      release::to_hex(std::string_view(reinterpret_cast<const char*>(secret_.data()), 32)) + "\n";
  Result<void> written = out.write_all(text, "write " + file.string());
  if (written && ::fsync(out.get()) != 0)
    written = fail(Error::last_system("write " + file.string()));
  out = platform::Descriptor();
  sodium_memzero(text.data(), text.size());
  if (!written) ::unlink(file.c_str());
  return written;
}

release::Key SecretKey::public_key() const {
  release::Key key;
  std::copy(secret_.begin() + 32, secret_.end(), key.bytes.begin());
  return key;
}

std::string SecretKey::sign(const release::Release& release) const {
  return sign_bytes(release::canonical(release));
}

std::string SecretKey::attest(const release::Release& release) const {
  return sign_bytes(release::attested(release));
}

std::string SecretKey::sign_bytes(std::string_view message) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return release::to_hex(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

release::Release describe_bytes(std::string_view bytes, const ArchiveSpec& spec) {
  std::uint64_t block = spec.block_size == kContentDefined ? kDefaultBlock : spec.block_size;
  return hashed(bytes, fixed_blocks(bytes.size(), block), spec);
}

Result<release::Release> describe(std::string_view bytes, const ArchiveSpec& spec) {
  if (spec.block_size > kMaxBlock)
    return fail(Error::plain("the block size must be 1 to " + std::to_string(kMaxBlock) +
                             " bytes (or 0 for content-defined blocks)"));
  if (spec.block_size != kContentDefined)
    return hashed(bytes, fixed_blocks(bytes.size(), spec.block_size), spec);
  KV_TRY(auto blocks, context(archive_blocks(bytes), "cut the archive into blocks"));
  return hashed(bytes, blocks, spec);
}

Result<release::Release> describe_appended(const std::filesystem::path& archive,
                                           const ArchiveSpec& spec,
                                           const release::Release& previous) {
  KV_TRY(MappedFile file, MappedFile::open(archive));
  const std::string_view bytes = file.bytes();
  if (previous.size > bytes.size())
    return fail(Error::plain(archive.string() + " is shorter than the archive it appends to"));
  std::vector<std::uint64_t> blocks;
  for (const auto& chunk : previous.chunks) blocks.push_back(chunk.size);
  if (previous.size < bytes.size()) {
    KV_TRY(auto appended,
           about(appended_blocks(bytes, previous.size, listed_bytes(blocks)), archive.string()));
    blocks.insert(blocks.end(), appended.begin(), appended.end());
  }
  ArchiveSpec named = spec;
  if (named.name.empty()) named.name = archive.filename().string();
  release::Release release = hashed(bytes, blocks, named);
  // Every block of the previous archive is read and hashed again: its blocks are
  // listed as they stand only when the bytes here are what they were.
  for (std::size_t i = 0; i < previous.chunks.size(); ++i)
    if (release.chunks[i] != previous.chunks[i])
      return fail(Error::plain(archive.string() + " does not begin with the previous archive"));
  return release;
}

Result<release::Release> describe_archive(const std::filesystem::path& archive,
                                          const ArchiveSpec& spec) {
  KV_TRY(MappedFile file, MappedFile::open(archive));
  ArchiveSpec named = spec;
  if (named.name.empty()) named.name = archive.filename().string();
  return about(describe(file.bytes(), named), archive.string());
}

Result<release::Signed> sign_checked(const release::Release& release, const SecretKey& key) {
  release::Signed document{release, key.sign(release)};
  if (release.notes) document.attestation = key.attest(release);
  KV_CHECK(release::verified(release::canonical(document), key.public_key(), release.platform));
  return document;
}

}  // namespace kv::publish
