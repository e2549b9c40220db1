#pragma once
// A file system that clones, for a test: XFS with reflink made on a loop file and
// mounted at a folder (root, mkfs.xfs, loop devices and room for the file needed; tests
// skip otherwise), unmounted and its file removed when it ends. Files grow with a small
// fixed preallocation, not XFS's own, which reserves megabytes past a growing file's end
// for a while: so the free space a test fills to is what the files hold.

#include <sys/mount.h>

#include <filesystem>
#include <optional>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

class CloningDisk {
 public:
  CloningDisk() {
    if (!dir_) return;
    at_ = *dir_ / "mnt";
    auto image = *dir_ / "xfs.img";
    write_file(image, "");
    std::filesystem::resize_file(image, kImage);
    std::filesystem::create_directory(at_);
    mounted_ = run({"mkfs.xfs", "-q", "-m", "reflink=1", image.string()}).status == 0 &&
               run({"mount", "-o", "loop,allocsize=64k", image.string(), at_.string()}).status == 0;
  }
  ~CloningDisk() {
    // A plain unmount frees the loop device at once; detach only if something holds it.
    if (mounted_ && ::umount(at_.c_str()) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  CloningDisk(const CloningDisk&) = delete;
  CloningDisk& operator=(const CloningDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

 private:
  // Sparse: the image takes only what mkfs (about 65 MB) and the test write, but it may
  // take all of it, so it goes where that much is free. XFS wants 300 MB at least.
  static constexpr std::uintmax_t kImage = 320 << 20;
  std::optional<TempDir> dir_ = temp_dir_with_room(kImage + (64 << 20));
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace kv::test
