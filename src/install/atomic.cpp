/*
 * Replaces a file's content by preparing the new one under another name. atomic_write gets an open
 * temporary file from create_temp_beside, lets fill_and_rename do each step that can fail, and
 * cleans up according to that result. The temporary shares the target's folder because rename
 * cannot move a file across file systems.
 */
#include "install/atomic.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/files.hpp"

namespace kv::install {
namespace {

struct TempFile {
  std::filesystem::path path;
  platform::Descriptor file;
};

Result<TempFile> create_temp_beside(const std::filesystem::path& target) {
  int fd = -1;
  KV_TRY(auto path,
         platform::create_unique(
             target.parent_path(), ".tmp", [&fd](const std::filesystem::path& candidate) {
               // O_EXCL refuses a name already in use, even a symbolic link, so the bytes cannot
               // land in an existing file.
               fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
               return fd >= 0;
             }));
  return TempFile{std::move(path), platform::Descriptor(fd)};
}

Result<void> fill_and_rename(const TempFile& temp, const std::filesystem::path& target,
                             std::string_view bytes) {
  KV_CHECK(temp.file.write_all(bytes, "write " + temp.path.string()));
  // Must come before the rename: otherwise a power failure could leave the target's name on a file
  // whose content never reached the device.
  KV_CHECK(platform::full_flush(temp.file.get()));
  if (::rename(temp.path.c_str(), target.c_str()) != 0)
    return fail(Error::last_system("replace " + target.string()));
  return {};
}

}  // namespace

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  KV_TRY(TempFile temp, create_temp_beside(target));
  // Kept instead of returned at once, so the cleanup below runs for a failed write, flush or
  // rename alike. After a successful rename the temporary name no longer exists.
  auto written = fill_and_rename(temp, target, bytes);
  temp.file = platform::Descriptor();  // closed before a failed one is removed
  if (!written) ::unlink(temp.path.c_str());
  return written;
}

}  // namespace kv::install
