/*
 * Gives a test a uniquely named directory that one object owns, and helpers that write and read
 * whole files byte for byte.
 */
#pragma once
// A fresh folder for one test, removed with everything in it when the test ends.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace kv::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvtest-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, hence the writable string.
    path_ = ::mkdtemp(pattern.data());
  }
  // The emptied source path tells its destructor to remove nothing.
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // Without owner rights on the folder, its entries could not be deleted.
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
