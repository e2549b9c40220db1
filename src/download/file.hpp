#pragma once
// An owned file descriptor and the positioned I/O the block download needs.

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

#include "base/error.hpp"

namespace kv::download {

class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~File() { reset(); }

  // open(2) with O_CLOEXEC added.
  static Result<File> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  Result<std::uint64_t> length() const;
  // Fills `into` from `offset`, or as much as the file holds; returns the count.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into) const;
  Result<void> write_at(std::uint64_t offset, std::span<const char> bytes) const;
  Result<void> truncate(std::uint64_t length) const;

 private:
  void reset();
  int fd_ = -1;
};

}  // namespace kv::download
