#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <random>

namespace kv::platform {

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

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system("open " + path.string()));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int error = errno;
      ::close(fd);
      return fail(Error::system(error, "read " + path.string()));
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return bytes;
}

std::string random_letters(std::size_t length) {
  static constexpr std::string_view symbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, symbols.size() - 1);
  std::string text(length, ' ');
  for (char& symbol : text) symbol = symbols[pick(device)];
  return text;
}

}  // namespace kv::platform
