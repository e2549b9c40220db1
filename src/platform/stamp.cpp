#include "platform/stamp.hpp"

#include <thread>
#include <utility>

namespace kv::platform {

FileStamp stamp_of(const struct stat& info) {
#ifdef __APPLE__
  const timespec& changed = info.st_ctimespec;
#else
  const timespec& changed = info.st_ctim;
#endif
  return {static_cast<std::uint64_t>(info.st_ino), changed.tv_sec, changed.tv_nsec};
}

Result<FileStamp> stamp_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(Error::last_system("examine a file"));
  return stamp_of(info);
}

timespec change_clock() {
  timespec now{};
#ifdef CLOCK_REALTIME_COARSE
  // Linux stamps changes from the coarse clock; the fine one may run ahead of it
  // within a tick and call a stamp of the current tick settled.
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
#else
  ::clock_gettime(CLOCK_REALTIME, &now);
#endif
  return now;
}

bool settled(const FileStamp& stamp, timespec now) {
  constexpr std::int64_t kWholeSecondsGrain = 2;
  if (stamp.changed_nanoseconds == 0)
    return stamp.changed_seconds + kWholeSecondsGrain <= now.tv_sec;
  return std::pair(stamp.changed_seconds, stamp.changed_nanoseconds) <
         std::pair<std::int64_t, std::int64_t>(now.tv_sec, now.tv_nsec);
}

void wait_until_settled(const FileStamp& stamp, std::chrono::milliseconds most) {
  auto give_up = std::chrono::steady_clock::now() + most;
  while (!settled(stamp, change_clock()) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace kv::platform
