#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.

#include <stdlib.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

namespace kv::test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // A fresh folder inside `parent` instead of the temporary folder.
  explicit TempDir(const std::filesystem::path& parent) {
    std::string pattern = (parent / "kvtest-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const {
    return path_ / child;
  }

 private:
  std::filesystem::path path_;
};

// A fresh folder on a file system with at least `bytes` free, for a test that may write
// that much: in the temporary folder where it has the room (a tmpfs there can be small,
// 64 MiB in many containers), else in /var/tmp; nothing where neither has it, and the
// test skips.
inline std::optional<TempDir> temp_dir_with_room(std::uint64_t bytes) {
  for (const auto& parent :
       {std::filesystem::temp_directory_path(), std::filesystem::path("/var/tmp")}) {
    struct statvfs info {};
    if (::statvfs(parent.c_str(), &info) == 0 &&
        std::uint64_t{info.f_bavail} * info.f_frsize >= bytes)
      return std::optional<TempDir>(std::in_place, parent);
  }
  return std::nullopt;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Callers may name subfolders that do not exist yet.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  // An empty file inserts nothing and sets failbit on `out`; str() still returns "".
  out << in.rdbuf();
  return out.str();
}

}  // namespace kv::test
