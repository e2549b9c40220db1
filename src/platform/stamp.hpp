#pragma once
// What tells whether a file changed since we last looked, without reading it: its inode
// and the time of its last change (ctime). Every write, truncation, mode change and
// time change moves the change time forward, no program can set it back, and a file
// replaced under the same name has another inode. An equal stamp therefore means an
// untouched file, once the stamp is settled (see settled).

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <ctime>

#include "base/error.hpp"

namespace kv::platform {

struct FileStamp {
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanoseconds = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const struct stat& info);
Result<FileStamp> stamp_of(int fd);

// The clock the file system stamps changes with, read now (Linux: the coarse clock).
timespec change_clock();

// Whether no later change of the file can carry `stamp` again, judged at `now` (read
// from change_clock after the stamp was taken). A change in the same clock tick as the
// stamp would repeat it; so would one in the same second on a file system that keeps
// whole seconds (its stamps have no nanoseconds; two seconds are allowed for those
// that keep two).
bool settled(const FileStamp& stamp, timespec now);

// Waits, for `most` at the longest, until `stamp` is settled: a clock tick, where the
// file system keeps fine times.
void wait_until_settled(const FileStamp& stamp, std::chrono::milliseconds most);

}  // namespace kv::platform
