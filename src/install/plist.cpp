#include "install/plist.hpp"

#include "platform/files.hpp"

namespace kv::install {

// An Info.plist is a few kilobytes; anything near this is not one.
constexpr std::uintmax_t kMaxPlist = 16 * 1024 * 1024;

Result<Plist> parse_plist(std::string_view bytes) {
  if (bytes.size() > kMaxPlist) return fail(Error::plain("property list too large"));
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return fail(Error::plain("malformed property list"));
  return Plist(root);
}

Result<Plist> read_plist(const std::filesystem::path& path) {
  auto bytes = platform::read_file(path, kMaxPlist);
  if (!bytes && bytes.error().is_over_limit())
    return fail(Error::plain("property list too large: " + path.string()));
  if (!bytes) return fail(std::move(bytes).error());
  return about(parse_plist(*bytes), path.string());
}

std::optional<std::string> string_value(plist_t dictionary, const char* key) {
  if (!dictionary || plist_get_node_type(dictionary) != PLIST_DICT) return std::nullopt;
  plist_t value = plist_dict_get_item(dictionary, key);
  if (!value || plist_get_node_type(value) != PLIST_STRING) return std::nullopt;
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(value, &length);
  if (!text) return std::nullopt;
  return std::string(text, length);
}

}  // namespace kv::install
