#include "main/partial_release.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "download/blocks.hpp"
#include "install/atomic.hpp"
#include "platform/files.hpp"
#include "release/canonical.hpp"
#include "release/limits.hpp"

namespace kv {
namespace {

namespace fs = std::filesystem;

bool regular(const fs::path& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() == fs::file_type::regular;
}

// The verified manifest stored at `path`, if any.
std::optional<release::Signed> manifest_at(const install::Install& install, const fs::path& path) {
  if (!regular(path)) return std::nullopt;
  auto bytes = platform::read_file(path, release::kMaxDocument, platform::FinalLink::refused);
  if (!bytes) return std::nullopt;
  auto verified = install.verify(*bytes);
  if (!verified) return std::nullopt;
  return std::move(*verified);
}

std::optional<platform::Descriptor> open_partial(const fs::path& partial) {
  auto file = platform::open_regular(partial, platform::FinalLink::refused);
  if (!file) return std::nullopt;
  return std::move(*file);
}

// The bytes of `release`'s blocks written whole in the open partial `file`; with no
// release known, every byte it holds written.
std::uint64_t held_in(const platform::Descriptor& file, const release::Release* release) {
  auto length = file.length();
  if (!length) return 0;
  return release ? download::bytes_written_whole(file, *length, *release)
                 : platform::data_bytes(file.get(), *length);
}

}  // namespace

void supersede_other_release(const install::Install& install, const release::Signed& offer) {
  const fs::path record = install.root / install::kPartialRelease;
  auto partial_release = manifest_at(install, record);
  if (partial_release && partial_release->release.hash != offer.release.hash &&
      regular(install.partial_download())) {
    // The manifest first: a stop between the two leaves the partial with no manifest,
    // whose blocks then count only where they sit.
    drop_superseded(install);
    ::rename(record.c_str(), (install.root / install::kSupersededRelease).c_str());
    ::rename(install.partial_download().c_str(),
             (install.root / install::kSupersededDownload).c_str());
  }
  // From here the partial holds only the offer's blocks: the download truncates it at
  // the first one that does not verify.
  (void)install::atomic_write(record, release::canonical(offer));
}

std::optional<release::Signed> superseded_release(const install::Install& install) {
  if (!regular(install.root / install::kSupersededDownload)) return std::nullopt;
  return manifest_at(install, install.root / install::kSupersededRelease);
}

void drop_superseded(const install::Install& install) {
  for (const char* name : {install::kSupersededDownload, install::kSupersededRelease})
    if (regular(install.root / name)) ::unlink((install.root / name).c_str());
}

std::uint64_t partial_held(const install::Install& install) {
  auto file = open_partial(install.partial_download());
  if (!file) return 0;
  auto release = manifest_at(install, install.root / install::kPartialRelease);
  return held_in(*file, release ? &release->release : nullptr);
}

std::uint64_t partial_held(const install::Install& install, const release::Release& release) {
  auto file = open_partial(install.partial_download());
  return file ? held_in(*file, &release) : 0;
}

std::uint64_t partial_allocated(const fs::path& partial, std::uint64_t size) {
  auto file = open_partial(partial);
  if (!file) return 0;
  auto length = file->length();
  if (!length) return 0;
  return platform::data_bytes(file->get(), std::min(*length, size));
}

}  // namespace kv
