#include "platform/clone.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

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
// bits, which the caller has taken the umask out of, are set afterwards. Where APFS
// cannot clone (another volume, HFS+), the copy engine copies the data.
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
  if (::fchmod(out, mode) != 0) {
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

#ifdef __APPLE__

Result<std::optional<Descriptor>> clone_shared(int source, int folder, const char* name,
                                               mode_t mode) {
  if (::fclonefileat(source, folder, name, CLONE_NOFOLLOW | CLONE_NOOWNERCOPY) != 0) {
    if (errno == ENOTSUP || errno == EXDEV) return std::nullopt;
    return fail(failed("clone into", name));
  }
  Descriptor made(::openat(folder, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!made || ::fchmod(made.get(), mode) != 0) {
    remove_new(folder, name);
    return fail(failed("open", name));
  }
  return std::optional<Descriptor>(std::move(made));
}

#else

Result<std::optional<Descriptor>> clone_shared(int source, int folder, const char* name,
                                               mode_t mode) {
  int out = ::openat(folder, name, kCreate, mode);
  if (out < 0) return fail(failed("create", name));
  Descriptor made(out);
  if (::ioctl(out, FICLONE, source) == 0) return std::optional<Descriptor>(std::move(made));
  const bool unshared = errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY;
  remove_new(folder, name);
  if (unshared) return std::nullopt;
  return fail(failed("clone into", name));
}

#endif

// The probe's files take the temporary files' prefix (".tmp" and 6 letters or digits),
// so a probe cut short by a kill leaves nothing the leftover sweep does not remove.
constexpr std::string_view kProbePrefix = ".tmp";

bool clones_files(const std::filesystem::path& folder) {
  Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  std::optional<Descriptor> source;
  auto made = create_unique(folder, kProbePrefix, [&](const std::filesystem::path& path) {
    Descriptor probe(::openat(dir.get(), path.filename().c_str(), kCreate, 0600));
    if (!probe || ::write(probe.get(), "probe", 5) != 5) return false;
    source = std::move(probe);
    return true;
  });
  if (!made) return false;
  bool shared = false;
  auto clone = create_unique(folder, kProbePrefix, [&](const std::filesystem::path& path) {
    auto cloned = clone_into(source->get(), dir.get(), path.filename().c_str(), 0600);
    if (!cloned) {
      errno = cloned.error().code();
      return false;
    }
    shared = cloned->kind == CloneKind::cloned;
    return true;
  });
  if (clone) ::unlinkat(dir.get(), clone->filename().c_str(), 0);
  ::unlinkat(dir.get(), made->filename().c_str(), 0);
  return shared;
}

}  // namespace kv::platform
