#pragma once
// What a disk may hold where a reader expects a small regular file: made at a path for
// the tests of every reader of a file of ours or one an operator names.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace kv::test {

enum class Hostile {
  fifo,         // a named pipe nobody writes: a blocking open or read waits forever
  device_link,  // a link to /dev/zero: endless bytes, and a length of 0
  folder,
  huge,       // a sparse regular file of a GiB
  deep_json,  // a regular file of "[[[[…", as long as the test asks
  socket,     // a Unix socket's entry
  link,       // a link to a regular file that holds what the reader expects
};

struct HostileFile {
  const char* name;
  Hostile kind;
};

inline void PrintTo(const HostileFile& file, std::ostream* out) {
  *out << file.name;
}

// Every kind but `link`, which only readers that refuse a final link are given.
inline std::vector<HostileFile> hostile_files() {
  return {{"Fifo", Hostile::fifo},
          {"LinkToDevZero", Hostile::device_link},
          {"Folder", Hostile::folder},
          {"Huge", Hostile::huge},
          {"DeeplyNested", Hostile::deep_json},
          {"Socket", Hostile::socket}};
}

inline std::vector<HostileFile> hostile_files_and_a_link() {
  auto files = hostile_files();
  files.push_back({"LinkToAGoodFile", Hostile::link});
  return files;
}

// The list without the kinds a reader takes as it should: a lock file's content does
// not matter, nor a CA file's to anyone but the TLS library.
inline std::vector<HostileFile> without(std::vector<HostileFile> files,
                                        std::initializer_list<Hostile> taken) {
  std::erase_if(files, [&](const HostileFile& file) {
    return std::ranges::find(taken, file.kind) != taken.end();
  });
  return files;
}

inline std::string hostile_name(const testing::TestParamInfo<HostileFile>& info) {
  return info.param.name;
}

// Binds a socket where a path of any length asks for one: sun_path holds 108 bytes, so
// it is bound under a short name first and renamed into place.
inline void make_socket(const std::filesystem::path& at) {
  TempDir scratch;
  std::filesystem::path bound = scratch / "s";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(bound.native().size(), sizeof address.sun_path) << bound;
  std::strcpy(address.sun_path, bound.c_str());
  int bound_status = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::close(fd);  // the entry stays: nobody listens, and nothing ever answers an open
  ASSERT_EQ(bound_status, 0) << std::strerror(errno);
  std::filesystem::rename(bound, at);
}

// Replaces whatever is at `at` with a hostile file of `kind`. `deep_bytes` is the length
// of the deeply nested document; `good` is what a `link` leads to, moved aside from `at`
// when it is empty (the reader's own good file then stays reachable, through the link).
inline void plant(Hostile kind, const std::filesystem::path& at, std::size_t deep_bytes,
                  std::string_view good = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(at.parent_path());
  if (kind == Hostile::link) {
    fs::path target = at.parent_path() / (at.filename().string() + ".target");
    if (good.empty())
      fs::rename(at, target);
    else
      write_file(target, good);
    fs::create_symlink(target, at);
    return;
  }
  std::error_code ignored;
  fs::remove_all(at, ignored);
  switch (kind) {
    case Hostile::fifo:
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0) << std::strerror(errno);
      break;
    case Hostile::device_link:
      fs::create_symlink("/dev/zero", at);
      break;
    case Hostile::folder:
      fs::create_directory(at);
      break;
    case Hostile::huge:
      write_file(at, "");
      fs::resize_file(at, std::uintmax_t{1} << 30);
      break;
    case Hostile::deep_json:
      write_file(at, std::string(deep_bytes, '['));
      break;
    case Hostile::socket:
      make_socket(at);
      break;
    case Hostile::link:
      break;
  }
}

}  // namespace kv::test
