#include "base/json_nesting.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kv {
namespace {

struct Case {
  std::string text;
  std::size_t depth;
  bool within;
};

TEST(JsonNesting, CountsOnlyTheBracketsOutsideStrings) {
  const Case cases[] = {
      {"{}", 1, true},
      {"[[]]", 1, false},
      {"[[]]", 2, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},     // an escaped quote does not end the string
      {R"(["\\", [[]]])", 2, false},  // an escaped backslash does: the brackets count
      {R"(["\\", [[]]])", 3, true},
      {"[]]]][[", 2, true},  // closing brackets never make room below zero
      {"[]]]][[[", 2, false},
      {"", 0, true},
      {"17", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_nests_within(c.text, c.depth), c.within) << c.text << " within " << c.depth;
}

TEST(JsonNesting, ADocumentDeeperThanTheBoundIsNotParsed) {
  std::string at_bound = std::string(kMostJsonDepth, '[') + std::string(kMostJsonDepth, ']');
  EXPECT_FALSE(parse_json(at_bound).is_discarded());
  EXPECT_TRUE(parse_json("[" + at_bound + "]").is_discarded());
  // Megabytes of brackets cost one pass, not a tree of millions of levels.
  EXPECT_TRUE(parse_json(std::string(4 << 20, '[')).is_discarded());
  EXPECT_TRUE(parse_json<nlohmann::ordered_json>(std::string(4 << 20, '{')).is_discarded());
  EXPECT_EQ(parse_json(R"({"speed": 3})").value("speed", 0), 3);
  EXPECT_TRUE(parse_json("{").is_discarded());
}

}  // namespace
}  // namespace kv
