#pragma once
// A file's bytes mapped read-only into memory: the publisher cuts and hashes archives
// of many gigabytes, and the page cache already holds what a read would copy.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace kv::publish {

class MappedFile {
 public:
  static Result<MappedFile> open(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {data_, size_}; }

 private:
  MappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kv::publish
