#include "launcher/bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kv::launcher {

Result<std::uint64_t> file_length(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(Error::last_system("stat " + path.string()));
  return static_cast<std::uint64_t>(info.st_size);
}

Result<std::string> read_bytes(const std::filesystem::path& path, std::uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::last_system("open " + path.string()));
  std::string bytes;
  char buffer[1 << 16];
  Result<std::string> result;
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      result = fail(Error::last_system("read " + path.string()));
      break;
    }
    if (got == 0) {
      result = std::move(bytes);
      break;
    }
    if (bytes.size() + static_cast<std::size_t>(got) > limit) {
      result =
          fail(Error::plain(path.string() + " is larger than " + std::to_string(limit) + " bytes"));
      break;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return result;
}

}  // namespace kv::launcher
