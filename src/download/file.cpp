/*
 * Wraps a POSIX file descriptor in calls that return failures as results. Opening, reading,
 * writing and truncating start again when a signal interrupts them. Reads and writes name their
 * own offset, so the descriptor's file position plays no part, and they continue after partial
 * transfers.
 */
#include "download/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::download {

Result<File> File::open(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_system("open " + path.string()));
  return File(fd);
}

void File::reset() {
  if (fd_ >= 0) ::close(fd_);
  // With -1 marking no descriptor, a repeated reset() closes nothing.
  fd_ = -1;
}

Result<std::uint64_t> File::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(Error::last_system("stat"));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::size_t> File::read_at(std::uint64_t offset, std::span<char> into) const {
  std::size_t total = 0;
  while (total < into.size()) {
    ssize_t count =
        ::pread(fd_, into.data() + total, into.size() - total, static_cast<off_t>(offset + total));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(Error::last_system("read"));
    // End of file gives a short count, not an error: asking for 150 bytes with 100 left returns
    // 100.
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
  }
  return total;
}

Result<void> File::write_at(std::uint64_t offset, std::span<const char> bytes) const {
  std::size_t total = 0;
  while (total < bytes.size()) {
    ssize_t count = ::pwrite(fd_, bytes.data() + total, bytes.size() - total,
                             static_cast<off_t>(offset + total));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(Error::last_system("write"));
    // After a write of 60 out of 100 bytes, the next one puts the remaining 40 at offset + 60.
    total += static_cast<std::size_t>(count);
  }
  return {};
}

Result<void> File::truncate(std::uint64_t length) const {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return fail(Error::last_system("set the file length"));
  }
}

}  // namespace kv::download
