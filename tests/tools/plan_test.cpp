// What `kvl-publish plan` says an update costs, against what the block download does:
// installed digests are copied, a digest listed twice is fetched once, and each run of
// fetched blocks takes one range request at least.
#include "publish/plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::publish {
namespace {

// A release of blocks of `size` bytes each whose digests are named by letters.
release::Release blocks(std::string_view names, std::uint64_t size = 100) {
  release::Release made;
  for (char name : names)
    made.chunks.push_back({size, release::Digest(std::string(64, name == '0' ? '0' : name))});
  made.size = size * names.size();
  return made;
}

struct Case {
  const char* name;
  std::string installed, next;
  std::uint64_t reused, repeated, fetched, requests;
};

TEST(UpdatePlan, CountsWhatTheDownloadFetches) {
  for (const Case& c : {
           Case{"nothing changed", "abcd", "abcd", 4, 0, 0, 0},
           Case{"one block changed", "abcd", "abxd", 3, 0, 1, 1},
           Case{"two runs", "abcdef", "xbcdey", 4, 0, 2, 2},
           Case{"a new block shipped twice", "ab", "axxb", 2, 1, 1, 1},
           Case{"a repeat between new blocks splits the run", "ab", "axyxzb", 2, 1, 3, 2},
           Case{"an installed block twice", "ab", "aab", 3, 0, 0, 0},
       }) {
    SCOPED_TRACE(c.name);
    UpdatePlan plan = plan_update(blocks(c.installed), blocks(c.next));
    EXPECT_EQ(plan.reused_blocks, c.reused);
    EXPECT_EQ(plan.repeated_blocks, c.repeated);
    EXPECT_EQ(plan.fetched_blocks, c.fetched);
    EXPECT_EQ(plan.fetched_bytes, 100 * c.fetched);
    EXPECT_EQ(plan.requests, c.requests);
    EXPECT_EQ(plan.reused_bytes + plan.repeated_bytes + plan.fetched_bytes, plan.size);
  }
}

// Blocks alike at the same offsets stay in place where the folder clones; an archive
// appended to the installed one keeps all of them.
TEST(UpdatePlan, TellsAnAppendedArchiveFromOneWrittenFresh) {
  struct InPlace {
    const char* name;
    std::string installed, next;
    std::uint64_t blocks;
    bool appended;
  };
  for (const InPlace& c : {
           InPlace{"appended", "abc", "abcxy", 3, true},
           InPlace{"the same archive", "abc", "abc", 3, true},
           InPlace{"fresh, first blocks alike", "abc", "abxc", 2, false},
           InPlace{"fresh, shifted", "abc", "xabc", 0, false},
       }) {
    SCOPED_TRACE(c.name);
    UpdatePlan plan = plan_update(blocks(c.installed), blocks(c.next));
    EXPECT_EQ(plan.in_place_blocks, c.blocks);
    EXPECT_EQ(plan.in_place_bytes, 100 * c.blocks);
    EXPECT_EQ(plan.appended, c.appended);
    EXPECT_EQ(describe_plan(plan).find("begins with the installed one") != std::string::npos,
              c.appended);
  }
}

TEST(UpdatePlan, SaysTheRequestCountIsALeastAndNamesTheRepeats) {
  std::string text = describe_plan(plan_update(blocks("ab"), blocks("axxb")));
  EXPECT_NE(text.find("in at least 1 range request,"), std::string::npos) << text;
  EXPECT_NE(text.find("1 more block (100 bytes) repeat"), std::string::npos) << text;
}

}  // namespace
}  // namespace kv::publish
