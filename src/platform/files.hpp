#pragma once
// File-system services whose form differs between macOS and Linux.

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "platform/descriptor.hpp"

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

// A stretch of a file that holds written bytes, [begin, end).
struct Extent {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Extent&, const Extent&) = default;
};

// The stretches of the first `length` bytes of an open file that hold written bytes, in
// order, as the file system tells them from its holes (SEEK_DATA and SEEK_HOLE). A hint
// that never fails: where the file system tells no holes apart, or a seek fails, the
// whole length is one stretch.
std::vector<Extent> data_extents(int fd, std::uint64_t length);

// Allocates the file's blocks for [offset, offset + length) without changing its size,
// so that writing there later takes no more room than that: a file system that
// reserves room ahead of a growing file (XFS reserves up to the file's size again past
// its end) then reserves none. fallocate(FALLOC_FL_KEEP_SIZE) on Linux; nothing on
// macOS, where APFS reserves nothing ahead.
Result<void> allocate_ahead(int fd, std::uint64_t offset, std::uint64_t length);

// The bytes of the first `length` that hold written bytes (the sum of data_extents):
// what of them already takes room on disk, holes being what does not.
std::uint64_t data_bytes(int fd, std::uint64_t length);

// Bytes available to this user on the file system holding `path`
// (available blocks times fragment size).
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// The absolute path with every symbolic link resolved.
Result<std::filesystem::path> canonical(const std::filesystem::path& path);

// Swaps two entries of one file system in one atomic step (renameat2 RENAME_EXCHANGE on
// Linux, renamex_np RENAME_SWAP on macOS): a reader sees either both old names or both new.
Result<void> exchange(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether the last name of a path may be a symbolic link. Records we keep in our own
// folders are written by rename and are never links, so one there is refused; a file
// someone named for us (a CA bundle, a secret key, a manifest) may well be a link, and
// is read where it leads.
enum class FinalLink { refused, followed };

// Opens a file only if it is a regular one. The open never blocks (O_NONBLOCK, taken
// off again once it succeeded), so a FIFO planted at the path cannot hold it, and
// fstat must then say "regular file": a FIFO, a device (a link to /dev/zero), a folder
// or a socket is refused with a text naming the path and what it is. `flags` are
// open(2)'s, for a caller that also writes or creates the file.
Result<Descriptor> open_regular(const std::filesystem::path& path, FinalLink final_link,
                                int flags = O_RDONLY, unsigned mode = 0);

// The whole content of a small file, opened as open_regular does. One holding more than
// `limit` bytes is refused with an Error::over_limit: unread when its length says so,
// and while reading when it grew since, so the bound holds whatever the file does
// meanwhile.
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t limit,
                              FinalLink final_link);

// The length of the file a path names, links followed.
Result<std::uint64_t> file_length(const std::filesystem::path& path);

// Opens `relative` (names joined by "/", none of them "." or "..") below the open
// folder `root` in one call that follows no link anywhere on the way, the last name
// included (ELOOP): openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS on Linux,
// O_NOFOLLOW_ANY on macOS. An invalid descriptor with errno set on failure; ENOSYS
// where the system has no such call or may not make it, and the caller then walks the
// names itself.
Descriptor open_without_links(int root, const std::string& relative, int flags);

// Makes something new under a fresh name in `folder`: `prefix` and 6 random letters
// and digits. `create` makes it at the given path exclusively and returns false with
// errno set when it cannot; a name already taken (EEXIST) is drawn again, but not
// forever. Returns the path that `create` succeeded with.
Result<std::filesystem::path> create_unique(
    const std::filesystem::path& folder, std::string_view prefix,
    const std::function<bool(const std::filesystem::path&)>& create);

}  // namespace kv::platform
