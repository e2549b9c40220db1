#include "publish/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platform/files.hpp"

namespace kv::publish {

Result<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  // An archive the operator names may be a link; it must lead to a regular file.
  KV_TRY(platform::Descriptor file, platform::open_regular(path, platform::FinalLink::followed));
  KV_TRY(std::uint64_t length, about(file.length(), path.string()));
  auto size = static_cast<std::size_t>(length);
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
