/*
 * Checks, row by row in one table, that locale names become language tags in order of preference,
 * with encodings cut, repeats merged and unusable names dropped.
 */
#include "shell/page_languages.hpp"

#include <gtest/gtest.h>

namespace kv::shell {
namespace {

struct Case {
  const char* what;
  std::vector<std::string_view> names;
  // Compared as a whole vector, so order and repeats count too.
  std::vector<std::string> expected;
};

TEST(PageLanguages, FromTheDesktopsLocaleNames) {
  // In the first row ru_RU.UTF-8 and ru_RU both give ru-RU, which is kept once at its first place.
  const Case cases[] = {
      {"a Russian desktop, as GLib lists it",
       {"ru_RU.UTF-8", "ru_RU", "ru.UTF-8", "ru", "C"},
       {"ru-RU", "ru"}},
      {"a list of languages", {"ru", "en_GB", "en", "C"}, {"ru", "en-GB", "en"}},
      {"a modifier", {"sr_RS@latin", "sr_RS", "sr@latin", "sr", "C"}, {"sr-RS", "sr"}},
      {"no language at all", {"C", "POSIX", "C.UTF-8"}, {}},
      {"nothing", {}, {}},
      {"names that are no tags", {"../../etc", "ru RU", "_x", "ru"}, {"ru"}},
  };
  for (const auto& c : cases) EXPECT_EQ(page_languages(c.names), c.expected) << c.what;
}

}  // namespace
}  // namespace kv::shell
