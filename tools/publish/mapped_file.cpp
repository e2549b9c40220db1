#include "publish/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/files.hpp"

namespace kv::publish {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  platform::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(Error::last_system("open " + path.string()));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(Error::last_system("examine " + path.string()));
  if (!S_ISREG(info.st_mode)) return fail(Error::plain(path.string() + " is not a regular file"));
  auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) return MappedFile(nullptr, 0);
  // The mapping keeps the file once the descriptor closes.
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
  if (data == MAP_FAILED) return fail(Error::last_system("map " + path.string()));
  ::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const char*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<char*>(data_), size_);
}

}  // namespace kv::publish
