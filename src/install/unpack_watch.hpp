#pragma once
// Following an unpack that the platform's tool does: the bytes of the entries that have
// landed in the destination, counted from the archive's own directory sizes. The tool
// writes entries in the order of their local headers, so an entry is complete once it
// has its full size or the next entry has begun.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "install/zip.hpp"

namespace kv::install {

class UnpackWatch {
 public:
  UnpackWatch(const std::vector<zip::Entry>& entries, std::filesystem::path destination);

  // Bytes of the entries complete so far; never goes back.
  std::uint64_t done();

 private:
  struct Item {
    std::filesystem::path path;
    std::uint64_t size = 0;
    bool sized = false;  // a file or link whose length tells when it is whole
  };
  bool landed(const Item& item) const;

  std::filesystem::path destination_;
  std::vector<Item> items_;  // in the order the tool writes them
  std::size_t next_ = 0;
  std::uint64_t done_ = 0;
};

}  // namespace kv::install
