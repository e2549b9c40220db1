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

}  // namespace

std::size_t blocks_alike(const release::Release& installed, const release::Release& offered) {
  const std::size_t most = std::min(installed.chunks.size(), offered.chunks.size());
  std::size_t alike = 0;
  while (alike < most && installed.chunks[alike] == offered.chunks[alike]) ++alike;
  return alike;
}

download::InPlace start_from_installed(const install::Install& install,
                                       const release::Release& offered,
                                       const release::Signed& record) {
  const fs::path partial = install.partial_download();
  const std::size_t alike = blocks_alike(record.release, offered);
  if (alike == 0 || !absent(partial)) return {};
  const fs::path build = install.build(record);
  auto archive =
      platform::open_regular(build / install::kCachedArchive, platform::FinalLink::refused);
  if (!archive) return {};
  auto kept = install::read_cache_record(build / install::kCacheRecord);
  if (!kept || !install::describes(*kept, *archive, record.release)) return {};
  auto clone = clone_beside(install, *archive);
  if (!clone) return {};
  // Unchanged from before the clone to after it, so the clone holds the verified bytes.
  if (!install::describes(*kept, *archive, record.release) ||
      ::rename(clone->c_str(), partial.c_str()) != 0) {
    ::unlink(clone->c_str());
    return {};
  }
  return {.blocks = alike, .digest = kept->digest};
}

}  // namespace kv
