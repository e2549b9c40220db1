#pragma once
// A file system that clones, for a test: XFS with reflink made on a loop file and
// mounted at a folder (root, mkfs.xfs and loop devices needed; tests skip otherwise),
// unmounted and its file removed when it ends.

#include <sys/mount.h>

#include <filesystem>

#include "support/run.hpp"
#include "support/temp_dir.hpp"

namespace kv::test {

class CloningDisk {
 public:
  CloningDisk() {
    // Sparse: the image takes only what the test writes. XFS wants 300 MB at least.
    std::filesystem::resize_file(write_empty(dir_ / "xfs.img"), 320 << 20);
    std::filesystem::create_directory(at_);
    mounted_ =
        run({"mkfs.xfs", "-q", "-m", "reflink=1", (dir_ / "xfs.img").string()}).status == 0 &&
        run({"mount", "-o", "loop", (dir_ / "xfs.img").string(), at_.string()}).status == 0;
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
  static std::filesystem::path write_empty(const std::filesystem::path& path) {
    write_file(path, "");
    return path;
  }

  TempDir dir_;
  std::filesystem::path at_ = dir_ / "mnt";
  bool mounted_ = false;
};

}  // namespace kv::test
