#include "publish/publish.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <vector>

namespace kv::publish {
namespace {

void ensure_sodium() {
  if (sodium_init() < 0) std::abort();  // only fails when the CPU lacks basic features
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
  std::ifstream in(file);
  std::string text;
  if (!in || !(in >> text)) return fail(Error::plain("cannot read secret key " + file.string()));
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
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::last_system("create " + file.string()));
  std::string text =
      release::to_hex(std::string_view(reinterpret_cast<const char*>(secret_.data()), 32)) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  int error = errno;
  ::close(fd);
  sodium_memzero(text.data(), text.size());
  if (!ok) {
    ::unlink(file.c_str());
    return fail(Error::system(error, "write " + file.string()));
  }
  return {};
}

release::Key SecretKey::public_key() const {
  release::Key key;
  std::copy(secret_.begin() + 32, secret_.end(), key.bytes.begin());
  return key;
}

std::string SecretKey::sign(const release::Release& release) const {
  std::string message = release::canonical(release);
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_.data());
  return release::to_hex(
      std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
}

release::Release describe_bytes(std::string_view bytes, const ArchiveSpec& spec) {
  release::Release release{.platform = spec.platform,
                           .version = spec.version,
                           .archive = spec.name,
                           .size = bytes.size(),
                           .unpacked = spec.unpacked,
                           .hash = release::hash(bytes)};
  std::uint64_t block = std::max<std::uint64_t>(spec.block_size, 1);
  for (std::uint64_t offset = 0; offset < bytes.size(); offset += block) {
    std::string_view piece = bytes.substr(offset, block);
    release.chunks.push_back({piece.size(), release::hash(piece)});
  }
  return release;
}

Result<release::Release> describe_archive(const std::filesystem::path& archive,
                                          const ArchiveSpec& spec) {
  if (spec.block_size < 1 || spec.block_size > kMaxBlock)
    return fail(Error::plain("block size must be 1 to " + std::to_string(kMaxBlock) + " bytes"));
  std::ifstream in(archive, std::ios::binary);
  if (!in) return fail(Error::plain("cannot open " + archive.string()));
  release::Release release{.platform = spec.platform,
                           .version = spec.version,
                           .archive = spec.name.empty() ? archive.filename().string() : spec.name,
                           .unpacked = spec.unpacked};
  release::Hasher whole;
  std::vector<char> buffer(spec.block_size);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    std::string_view piece(buffer.data(), static_cast<std::size_t>(in.gcount()));
    whole.update(piece);
    release.chunks.push_back({piece.size(), release::hash(piece)});
    release.size += piece.size();
  }
  if (in.bad()) return fail(Error::plain("cannot read " + archive.string()));
  release.hash = whole.finish();
  return release;
}

Result<release::Signed> sign_checked(const release::Release& release, const SecretKey& key) {
  release::Signed document{release, key.sign(release)};
  KV_CHECK(release::verified(release::canonical(document), key.public_key(), release.platform));
  return document;
}

}  // namespace kv::publish
