#include "platform/clone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#ifdef __APPLE__
#include <copyfile.h>
#include <sys/clonefile.h>
#else
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace kv::platform {
namespace {

constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

Error failed(std::string_view what, const char* name) {
  return Error::last_system(std::string(what) + " " + name);
}

// Takes back a half-made file so the caller may make it again another way.
void remove_new(int folder, const char* name) {
  int saved = errno;
  ::unlinkat(folder, name, 0);
  errno = saved;
}

#ifdef __APPLE__

// clonefile makes the new file itself and carries the source's bits over; the entry's
// bits are set afterwards. Where APFS cannot clone (another volume, HFS+), the copy
// engine copies the data.
Result<Cloned> clone_or_copy(int source, int folder, const char* name, mode_t mode,
                             const std::stop_token&) {
  CloneKind kind = CloneKind::cloned;
  if (::fclonefileat(source, folder, name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) {
    if (errno != ENOTSUP && errno != EXDEV) return fail(failed("clone into", name));
    int out = ::openat(folder, name, kCreate, mode);
    if (out < 0) return fail(failed("create", name));
    Descriptor made(out);
    if (::fcopyfile(source, out, nullptr, COPYFILE_DATA) != 0) {
      remove_new(folder, name);
      return fail(failed("copy into", name));
    }
    return Cloned{std::move(made), CloneKind::copied};
  }
  int out = ::openat(folder, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (out < 0) {
    remove_new(folder, name);
    return fail(failed("open", name));
  }
  Descriptor made(out);
  mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  if (::fchmod(out, mode & ~umask_bits) != 0) {
    remove_new(folder, name);
    return fail(failed("set the mode of", name));
  }
  return Cloned{std::move(made), kind};
}

#else

// A piece small enough that a stop between two of them is felt at once.
constexpr std::uint64_t kCopyPiece = 8 << 20;

Result<void> copy_range(int source, int out, const char* name, const std::stop_token& stop) {
  struct stat info {};
  if (::fstat(source, &info) != 0) return fail(failed("examine the source of", name));
  auto left = static_cast<std::uint64_t>(info.st_size);
  loff_t in_at = 0;
  loff_t out_at = 0;
  while (left > 0) {
    if (stop.stop_requested()) return fail(Error::stopped());
    ssize_t moved = ::copy_file_range(source, &in_at, out, &out_at, std::min(left, kCopyPiece), 0);
    if (moved < 0 && errno == EINTR) continue;
    if (moved < 0) return fail(failed("copy into", name));
    if (moved == 0)
      return fail(Error::plain(std::string("source shrank while copied into ") + name));
    left -= static_cast<std::uint64_t>(moved);
  }
  return {};
}

Result<Cloned> clone_or_copy(int source, int folder, const char* name, mode_t mode,
                             const std::stop_token& stop) {
  int out = ::openat(folder, name, kCreate, mode);
  if (out < 0) return fail(failed("create", name));
  Descriptor made(out);
  if (::ioctl(out, FICLONE, source) == 0) return Cloned{std::move(made), CloneKind::cloned};
  // No shared extents here (ext4, tmpfs) or across file systems: the kernel copies.
  if (errno != EOPNOTSUPP && errno != EXDEV && errno != EINVAL && errno != ENOTTY) {
    remove_new(folder, name);
    return fail(failed("clone into", name));
  }
  if (auto copied = copy_range(source, out, name, stop); !copied) {
    remove_new(folder, name);
    return fail(std::move(copied).error());
  }
  return Cloned{std::move(made), CloneKind::copied};
}

#endif

}  // namespace

Result<Cloned> clone_into(int source, int folder, const char* name, mode_t mode,
                          std::stop_token stop) {
  return clone_or_copy(source, folder, name, mode, stop);
}

bool clones_files(const std::filesystem::path& folder) {
  int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return false;
  Descriptor dir(at);
  auto made = create_unique(folder, ".clone-probe-", [&](const std::filesystem::path& path) {
    int fd = ::openat(at, path.filename().c_str(), kCreate, 0600);
    if (fd < 0) return false;
    Descriptor probe(fd);
    return ::write(fd, "probe", 5) == 5;
  });
  if (!made) return false;
  std::string source_name = made->filename().string();
  std::string clone_name = source_name + "-clone";
  bool shared = false;
  int source = ::openat(at, source_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (source >= 0) {
    Descriptor original(source);
    ::unlinkat(at, clone_name.c_str(), 0);
    auto cloned = clone_into(source, at, clone_name.c_str(), 0600);
    shared = cloned && cloned->kind == CloneKind::cloned;
    ::unlinkat(at, clone_name.c_str(), 0);
  }
  ::unlinkat(at, source_name.c_str(), 0);
  return shared;
}

}  // namespace kv::platform
