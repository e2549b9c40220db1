// The bytes a download still takes from the network, which time left is counted on:
// blocks held in the partial file or in an archive on disk, and repeats, cost nothing.

#include "main/to_fetch.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// A release whose blocks are named by one letter each ("aab": two blocks alike, then
// another), block i being 10^i bytes so that every sum says which blocks it counted.
release::Release release_of(const std::string& blocks) {
  release::Release release;
  std::uint64_t size = 1;
  for (char name : blocks) {
    release.chunks.push_back({size, std::string(64, name)});
    size *= 10;
  }
  return release;
}

TEST(ToFetch, CountsOnlyWhatNothingOnDiskHolds) {
  struct Row {
    const char* what;
    std::string offered;
    std::size_t held;
    std::vector<std::string> sources;
    std::uint64_t bytes;
  };
  const Row rows[] = {
      {"a first download", "abc", 0, {}, 111},
      {"a resumed download", "abc", 2, {}, 100},
      {"a block listed twice is fetched once", "abab", 0, {}, 11},
      {"a repeat of a held block is copied", "aba", 1, {}, 10},
      {"blocks of the installed build are taken from it", "abcd", 0, {"xbd"}, 101},
      {"and from a superseded partial download too", "abcd", 0, {"xbd", "a"}, 100},
      {"an update that changes nothing", "abc", 0, {"cba"}, 0},
      {"held past the end", "ab", 5, {}, 0},
  };
  for (const Row& row : rows) {
    std::vector<release::Release> sources;
    for (const auto& blocks : row.sources) sources.push_back(release_of(blocks));
    std::vector<const release::Release*> pointers;
    for (const auto& source : sources) pointers.push_back(&source);
    EXPECT_EQ(bytes_to_fetch(release_of(row.offered), row.held, pointers), row.bytes) << row.what;
  }
}

}  // namespace
}  // namespace kv
