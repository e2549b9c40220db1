#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::platform {
namespace {

// Repeats `step` (a read(2) or write(2) of the bytes from `done` on, -1 with errno on
// failure, 0 at the end) until all `size` bytes are done or the end comes first.
template <class Step>
Result<std::size_t> transfer(std::size_t size, std::string_view what, Step step) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t count = step(done);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return fail(Error::last_system(what));
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  return done;
}

Result<void> written(Result<std::size_t> count, std::size_t size, std::string_view what) {
  KV_TRY(std::size_t done, std::move(count));
  if (done < size) return fail(Error::system(EIO, what));  // write(2) returns 0 for no bytes only
  return {};
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Descriptor> Descriptor::open(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(Error::last_system("open " + path.string()));
  return Descriptor(fd);
}

Result<std::size_t> Descriptor::read_all(std::span<char> into, std::string_view what) const {
  return transfer(into.size(), what, [&](std::size_t done) {
    return ::read(fd_, into.data() + done, into.size() - done);
  });
}

Result<std::size_t> Descriptor::read_at(std::uint64_t offset, std::span<char> into,
                                        std::string_view what) const {
  return transfer(into.size(), what, [&](std::size_t done) {
    return ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
  });
}

Result<void> Descriptor::write_all(std::span<const char> bytes, std::string_view what) const {
  return written(transfer(bytes.size(), what,
                          [&](std::size_t done) {
                            return ::write(fd_, bytes.data() + done, bytes.size() - done);
                          }),
                 bytes.size(), what);
}

Result<void> Descriptor::write_at(std::uint64_t offset, std::span<const char> bytes,
                                  std::string_view what) const {
  return written(transfer(bytes.size(), what,
                          [&](std::size_t done) {
                            return ::pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                            static_cast<off_t>(offset + done));
                          }),
                 bytes.size(), what);
}

Result<std::uint64_t> Descriptor::length() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return fail(Error::last_system("stat"));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<void> Descriptor::truncate(std::uint64_t length) const {
  for (;;) {
    if (::ftruncate(fd_, static_cast<off_t>(length)) == 0) return {};
    if (errno != EINTR) return fail(Error::last_system("set the file length"));
  }
}

}  // namespace kv::platform
