#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>

#ifdef __linux__
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace kv::platform {

Descriptor open_without_links(int root, const std::string& relative, int flags) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EAGAIN: a rename elsewhere raced the walk, which the call may not tell from an
  // escape; trying again settles it.
  constexpr int kTries = 8;
  long fd = -1;
  for (int tried = 0; tried < kTries; ++tried) {
    fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  // The seccomp filters of older container runtimes answer EPERM for calls they do not
  // know; the walk then tells a real refusal apart.
  if (fd < 0 && errno == EPERM) errno = ENOSYS;
  return Descriptor(static_cast<int>(fd));
#elif defined(O_NOFOLLOW_ANY)
  return Descriptor(::openat(root, relative.c_str(), flags | O_NOFOLLOW_ANY | O_CLOEXEC));
#else
  errno = ENOSYS;
  return Descriptor();
#endif
}

Result<void> full_flush(int fd) {
  for (;;) {
#ifdef __APPLE__
    int status = ::fcntl(fd, F_FULLFSYNC);
#else
    int status = ::fsync(fd);
#endif
    if (status == 0) return {};
    if (errno != EINTR) return fail(Error::last_system("flush to disk"));
  }
}

std::vector<Extent> data_extents(int fd, std::uint64_t length) {
  std::vector<Extent> extents;
  const auto end = static_cast<off_t>(length);
  for (off_t at = 0; at < end;) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // nothing but a hole up to the file's end
    if (data < 0) return {{0, length}};
    if (data >= end) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return {{0, length}};
    hole = std::min(hole, end);
    extents.push_back({static_cast<std::uint64_t>(data), static_cast<std::uint64_t>(hole)});
    at = hole;
  }
  return extents;
}

std::uint64_t data_bytes(int fd, std::uint64_t length) {
  std::uint64_t bytes = 0;
  for (const auto& extent : data_extents(fd, length)) bytes += extent.end - extent.begin;
  return bytes;
}

Result<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __APPLE__
  // macOS has no ranged, asynchronous writeback; fsync writes the file's dirty pages
  // and waits for them, which is what keeps the final F_FULLFSYNC short.
  (void)offset;
  (void)length;
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return fail(Error::last_system("write back"));
  }
#else
  if (::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                        SYNC_FILE_RANGE_WRITE) != 0)
    return fail(Error::last_system("write back"));
  return {};
#endif
}

Result<void> allocate_ahead(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef __APPLE__
  (void)fd;
  (void)offset;
  (void)length;
  return {};
#else
  for (;;) {
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                    static_cast<off_t>(length)) == 0)
      return {};
    if (errno != EINTR) return fail(Error::last_system("allocate"));
  }
#endif
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0)
    return fail(Error::last_system("free space of " + path.string()));
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<std::filesystem::path> canonical(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return fail(Error::system(error.value(), "resolve " + path.string()));
  return resolved;
}

Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
#ifdef __APPLE__
  int status = ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP);
#else
  int status = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  if (status != 0) return fail(Error::last_system("swap " + a.string() + " and " + b.string()));
  return {};
}

namespace {

Error too_large(const std::filesystem::path& path, std::uint64_t limit) {
  return Error::over_limit(path.string() + " is larger than " + std::to_string(limit) + " bytes");
}

// What a file that is not a regular one is, in the words of the refusal.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of another kind";
}

Result<std::string> read_open(const Descriptor& file, const std::filesystem::path& path,
                              std::uint64_t limit) {
  auto length = file.length();
  if (!length) return fail(Error::system(length.error().code(), "stat " + path.string()));
  if (*length > limit) return fail(too_large(path, limit));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    KV_TRY(std::size_t got, file.read_all(buffer, "read " + path.string()));
    if (got > limit - bytes.size()) return fail(too_large(path, limit));
    bytes.append(buffer, got);
    if (got < sizeof buffer) return bytes;
  }
}

}  // namespace

Result<Descriptor> open_regular(const std::filesystem::path& path, FinalLink final_link, int flags,
                                unsigned mode) {
  const bool no_link = final_link == FinalLink::refused;
  auto opened = Descriptor::open(path, flags | O_NONBLOCK | (no_link ? O_NOFOLLOW : 0), mode);
  if (!opened && no_link && opened.error().code() == ELOOP)
    return fail(std::move(opened).error().with(path.string() +
                                               " is a symbolic link, and none is followed here"));
  if (!opened) return opened;
  struct stat info {};
  if (::fstat(opened->get(), &info) != 0) return fail(Error::last_system("stat " + path.string()));
  if (!S_ISREG(info.st_mode))
    return fail(Error::plain(path.string() + " is " + std::string(kind_of(info.st_mode)) +
                             ", not a regular file"));
  // Reads and writes of a regular file never wait anyway; the flag goes so that the
  // descriptor is like any other.
  int status = ::fcntl(opened->get(), F_GETFL);
  if (status == -1 || ::fcntl(opened->get(), F_SETFL, status & ~O_NONBLOCK) == -1)
    return fail(Error::last_system("set the flags of " + path.string()));
  return opened;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit,
                              FinalLink final_link) {
  KV_TRY(Descriptor file, open_regular(path, final_link));
  return read_open(file, path, limit);
}

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(Error::last_system("stat " + path.string()));
  return static_cast<std::uint64_t>(info.st_size);
}

namespace {

// `length` characters drawn from ASCII letters and digits (62 symbols).
std::string random_letters(std::size_t length) {
  static constexpr std::string_view symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, symbols.size() - 1);
  std::string text(length, ' ');
  for (char& symbol : text) symbol = symbols[pick(device)];
  return text;
}

// 62^6 names: a clash is rare, and this many in a row means something else is wrong.
constexpr int kMaxNameAttempts = 65536;

}  // namespace

Result<std::filesystem::path> create_unique(
    const std::filesystem::path& folder, std::string_view prefix,
    const std::function<bool(const std::filesystem::path&)>& create) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    auto path = folder / (std::string(prefix) + random_letters(6));
    if (create(path)) return path;
    if (errno != EEXIST) return fail(Error::last_system("create " + path.string()));
  }
  return fail(Error::plain("too many names beginning with " + std::string(prefix) + " exist in " +
                           folder.string()));
}

}  // namespace kv::platform
