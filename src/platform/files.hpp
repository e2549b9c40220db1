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

// Bytes available to this user on the file system holding `path`
// (available blocks times fragment size).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The absolute path with every symbolic link resolved.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// Swaps two entries of one file system in one atomic step (renameat2 RENAME_EXCHANGE on
// Linux, renamex_np RENAME_SWAP on macOS): a reader sees either both old names or both new.
Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// The whole content of a file.
Result<std::string> read_file(const std::filesystem::path& path);

// `length` characters drawn from ASCII letters and digits (62 symbols).
std::string random_letters(std::size_t length);

}  // namespace kv::platform
