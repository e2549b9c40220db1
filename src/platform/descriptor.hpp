#pragma once
// The one owner of a file descriptor, and the reads and writes that retry after a
// signal and go on after a short transfer until the whole span is done.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace kv::platform {

class Descriptor {
 public:
  Descriptor() = default;  // owns nothing
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor();

  // open(2) with O_CLOEXEC added, retried after a signal.
  static Result<Descriptor> open(const std::filesystem::path& path, int flags, unsigned mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Fills `into` from the current position, or as much as is left before the end;
  // returns the count. A failure reads "`what`: strerror".
  Result<std::size_t> read_all(std::span<char> into, std::string_view what = "read") const;
  // The same from `offset`, leaving the position as it is.
  Result<std::size_t> read_at(std::uint64_t offset, std::span<char> into,
                              std::string_view what = "read") const;
  // Writes every byte of `bytes` at the current position.
  Result<void> write_all(std::span<const char> bytes, std::string_view what = "write") const;
  // The same at `offset`, leaving the position as it is.
  Result<void> write_at(std::uint64_t offset, std::span<const char> bytes,
                        std::string_view what = "write") const;

  Result<std::uint64_t> length() const;
  Result<void> truncate(std::uint64_t length) const;

 private:
  int fd_ = -1;
};

}  // namespace kv::platform
