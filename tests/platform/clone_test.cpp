#include "platform/clone.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/cloning_disk.hpp"
#include "support/temp_dir.hpp"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

struct Rig {
  test::TempDir dir;
  Descriptor folder{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  Descriptor source() const {
    return Descriptor(::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC));
  }
};

// Whether the file system clones or not, the new file holds the bytes, has its own
// inode and mode, and stays what it is when the original changes.
TEST(CloneInto, MakesAnIndependentFileWithTheSourcesBytes) {
  Rig rig;
  std::string bytes(3 << 20, 'x');
  bytes[12345] = 'y';
  test::write_file(rig.dir / "source", bytes);
  auto made = clone_into(rig.source().get(), rig.folder.get(), "copy", 0751);
  ASSERT_TRUE(made) << made.error().describe();
  EXPECT_EQ(test::read_file(rig.dir / "copy"), bytes);
  struct stat source {
  }, copy{};
  ASSERT_EQ(::stat((rig.dir / "source").c_str(), &source), 0);
  ASSERT_EQ(::stat((rig.dir / "copy").c_str(), &copy), 0);
  EXPECT_NE(source.st_ino, copy.st_ino);
  EXPECT_EQ(copy.st_mode & 0100, 0100u);
  test::write_file(rig.dir / "source", "changed");
  EXPECT_EQ(test::read_file(rig.dir / "copy"), bytes);
}

// Never over an existing name, and never through a link of that name.
TEST(CloneInto, RefusesANameThatIsTaken) {
  Rig rig;
  test::write_file(rig.dir / "source", "bytes");
  test::write_file(rig.dir / "taken", "kept");
  fs::create_symlink(rig.dir / "elsewhere", rig.dir / "link");
  for (const char* name : {"taken", "link"}) {
    auto made = clone_into(rig.source().get(), rig.folder.get(), name, 0644);
    ASSERT_FALSE(made) << name;
    EXPECT_EQ(made.error().code(), EEXIST) << name;
  }
  EXPECT_EQ(test::read_file(rig.dir / "taken"), "kept");
  EXPECT_FALSE(fs::exists(rig.dir / "elsewhere"));
}

TEST(ClonesFiles, LeavesNothingBehind) {
  Rig rig;
  (void)clones_files(rig.dir.path());  // true on XFS with reflink or btrfs, false on ext4
  EXPECT_TRUE(fs::is_empty(rig.dir.path()));
  EXPECT_FALSE(clones_files(rig.dir / "missing"));
}

TEST(ClonesFiles, AFileSystemThatClonesSharesTheExtents) {
  test::CloningDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "no XFS with reflink can be mounted here";
  EXPECT_TRUE(clones_files(disk.path()));
  test::write_file(disk.path() / "source", std::string(1 << 20, 'x'));
  Descriptor folder(::open(disk.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Descriptor source(::open((disk.path() / "source").c_str(), O_RDONLY | O_CLOEXEC));
  auto made = clone_into(source.get(), folder.get(), "copy", 0644);
  ASSERT_TRUE(made) << made.error().describe();
  EXPECT_EQ(made->kind, CloneKind::cloned);
  EXPECT_EQ(test::read_file(disk.path() / "copy"), std::string(1 << 20, 'x'));
}

}  // namespace
}  // namespace kv::platform
