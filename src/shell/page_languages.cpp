#include "shell/page_languages.hpp"

#include <algorithm>
#include <cctype>

namespace kv::shell {
namespace {

// "ru_RU.UTF-8@euro" → "ru-RU"; empty when what remains is no language tag.
std::string language_tag(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name == "C" || name == "POSIX" || name.empty()) return {};
  std::string tag(name);
  std::ranges::replace(tag, '_', '-');
  bool plain =
      std::ranges::all_of(tag, [](unsigned char c) { return std::isalnum(c) != 0 || c == '-'; });
  return plain && std::isalpha(static_cast<unsigned char>(tag.front())) ? tag : std::string();
}

}  // namespace

std::vector<std::string> page_languages(std::span<const std::string_view> locale_names) {
  std::vector<std::string> tags;
  for (std::string_view name : locale_names) {
    std::string tag = language_tag(name);
    if (!tag.empty() && std::ranges::find(tags, tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace kv::shell
