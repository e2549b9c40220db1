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
  int fd = -1;
};

Result<TempFile> create_temp_beside(const std::filesystem::path& target) {
  int fd = -1;
  KV_TRY(auto path,
         platform::create_unique(
             target.parent_path(), ".tmp", [&fd](const std::filesystem::path& candidate) {
               fd = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
               return fd >= 0;
             }));
  return TempFile{std::move(path), fd};
}

Result<void> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_system("write " + path.string()));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> fill_and_rename(const TempFile& temp, const std::filesystem::path& target,
                             std::string_view bytes) {
  KV_CHECK(write_all(temp.fd, bytes, temp.path));
  KV_CHECK(platform::full_flush(temp.fd));
  if (::rename(temp.path.c_str(), target.c_str()) != 0)
    return fail(Error::last_system("replace " + target.string()));
  return {};
}

}  // namespace

Result<void> atomic_write(const std::filesystem::path& target, std::string_view bytes) {
  KV_TRY(TempFile temp, create_temp_beside(target));
  auto written = fill_and_rename(temp, target, bytes);
  ::close(temp.fd);
  if (!written) ::unlink(temp.path.c_str());
  return written;
}

}  // namespace kv::install
