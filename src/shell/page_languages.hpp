#pragma once
// The page's preferred languages (navigator.languages) from the desktop's locale names,
// as the system lists them from most to least wanted ("ru_RU.UTF-8", "ru_RU", "ru", "C").
// The web view would otherwise ask the C library for the locale, which names the
// player's language only when that locale is installed; the names alone say it always.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::shell {

// Language tags ("ru-RU", "ru"), each once, in order: the encoding and modifier of each
// name dropped, "C" and "POSIX" (no language) skipped. Empty when no name has a language.
std::vector<std::string> page_languages(std::span<const std::string_view> locale_names);

}  // namespace kv::shell
