#pragma once
// A file system of its own for a test: a tmpfs mounted at a folder (root only; tests
// skip when mounting is not permitted), unmounted when it ends; and filling a file
// system up to a chosen free space.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace kv::test {

namespace fs = std::filesystem;

// Takes all but `leave` bytes of the free space of the file system holding the folder
// `at`, in a file "filler" there; removing it gives the space back. The free space is
// measured again after each step until it is at most `leave`: another thread may write
// there meanwhile, and XFS frees a removed file's blocks in the background, so space
// comes back after it was measured. Syncing first settles what is pending.
inline void fill_disk(const fs::path& at, std::uint64_t leave) {
  int fd = ::open((at / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  for (int step = 0; step < 16; ++step) {
    ::syncfs(fd);
    struct statvfs info {};
    ASSERT_EQ(::statvfs(at.c_str(), &info), 0);
    const std::uint64_t free = std::uint64_t(info.f_bavail) * info.f_frsize;
    if (free <= leave) break;
    struct stat filled {};
    ASSERT_EQ(::fstat(fd, &filled), 0);
    const int error = ::posix_fallocate(fd, filled.st_size, off_t(free - leave));
    EXPECT_TRUE(error == 0 || error == ENOSPC) << error;
  }
  ::close(fd);
}

// A tmpfs of `mib` MiB at `at`, unmounted when it ends.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, int mib) : at_(at) {
    fs::create_directories(at);
    std::string options = "size=" + std::to_string(mib) + "m";
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Takes all but `leave` bytes of the free space.
  void fill(std::uint64_t leave) { fill_disk(at_, leave); }
  void clear() { fs::remove(at_ / "filler"); }

 private:
  fs::path at_;
  bool mounted_ = false;
};

}  // namespace kv::test
