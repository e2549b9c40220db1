#include "main/cloned_partial.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "install/cache_record.hpp"
#include "platform/clone.hpp"
#include "platform/files.hpp"

namespace kv {
namespace fs = std::filesystem;
namespace {

// The clone is made under a temporary name of the leftover sweep's and renamed, so a
// kill while it is made leaves no partial download that is not a whole clone.
constexpr std::string_view kClonePrefix = ".tmp";

bool absent(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::not_found;
}

// A clone of `archive` under a new name in the game folder, or nothing where the file
// system would have to copy it.
std::optional<fs::path> clone_beside(const install::Install& install,
                                     const platform::Descriptor& archive) {
  platform::Descriptor folder(::open(install.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::nullopt;
  auto made = platform::create_unique(install.root, kClonePrefix, [&](const fs::path& path) {
    auto cloned =
        platform::clone_shared(archive.get(), folder.get(), path.filename().c_str(), 0666);
    if (!cloned) errno = cloned.error().code() ? cloned.error().code() : EIO;
    if (cloned && !*cloned) errno = EOPNOTSUPP;
    return cloned && cloned->has_value();
  });
  if (!made) return std::nullopt;
  return *made;
}

// The installed archive an update may start from: open, described by its record, with
// blocks alike the offer's and no partial download in the way.
struct ClonableArchive {
  platform::Descriptor file;
  install::CacheRecord kept;
  std::size_t alike = 0;
};

std::optional<ClonableArchive> clonable_archive(const install::Install& install,
                                                const release::Release& offered,
                                                const release::Signed& record) {
  const std::size_t alike = blocks_alike(record.release, offered);
  if (alike == 0 || !absent(install.partial_download())) return std::nullopt;
  auto archive = platform::open_regular(install.build(record) / install::kCachedArchive,
                                        platform::FinalLink::refused);
  if (!archive) return std::nullopt;
  auto kept = install::read_cache_record(install.build(record) / install::kCacheRecord);
  if (!kept || !install::describes(*kept, *archive, record.release)) return std::nullopt;
  return ClonableArchive{std::move(*archive), std::move(*kept), alike};
}

}  // namespace

std::size_t blocks_alike(const release::Release& installed, const release::Release& offered) {
  const std::size_t most = std::min(installed.chunks.size(), offered.chunks.size());
  std::size_t alike = 0;
  while (alike < most && installed.chunks[alike] == offered.chunks[alike]) ++alike;
  return alike;
}

std::uint64_t bytes_in_place(const install::Install& install, const release::Release& offered,
                             const release::Signed& record) {
  auto installed = clonable_archive(install, offered, record);
  if (!installed) return 0;
  std::uint64_t bytes = 0;
  for (std::size_t block = 0; block < installed->alike; ++block)
    bytes += offered.chunks[block].size;
  return bytes;
}

download::InPlace start_from_installed(const install::Install& install,
                                       const release::Release& offered,
                                       const release::Signed& record) {
  auto installed = clonable_archive(install, offered, record);
  if (!installed) return {};
  auto clone = clone_beside(install, installed->file);
  if (!clone) return {};
  // Unchanged from before the clone to after it, so the clone holds the verified bytes.
  if (!install::describes(installed->kept, installed->file, record.release) ||
      ::rename(clone->c_str(), install.partial_download().c_str()) != 0) {
    ::unlink(clone->c_str());
    return {};
  }
  return {.blocks = installed->alike, .digest = installed->kept.digest};
}

}  // namespace kv
