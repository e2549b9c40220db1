#pragma once
// File-system services whose form differs between macOS and Linux.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace kv::platform {

// Flushes a file's data and metadata to the storage device itself, not only to the
// drive's cache: F_FULLFSYNC on macOS, fsync elsewhere. Retries on EINTR.
Result<void> full_flush(int fd);

// Starts writing the file's dirty pages in [offset, offset + length) to the device
// without waiting for them, so that a later full_flush has little left to do. A hint:
// it may do less than asked, and it never makes the data durable by itself.
// sync_file_range on Linux; fsync on macOS, which there pushes the data to the drive
// but, unlike F_FULLFSYNC, not through the drive's own cache.
Result<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

// Bytes available to this user on the file system holding `path`
// (available blocks times fragment size).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The absolute path with every symbolic link resolved.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// `length` characters drawn from ASCII letters and digits (62 symbols).
std::string random_letters(std::size_t length);

}  // namespace kv::platform
