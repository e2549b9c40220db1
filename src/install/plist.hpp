#pragma once
// Property lists through libplist: XML or binary, owned by RAII.

#include <plist/plist.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace kv::install {

struct PlistFree {
  void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<std::remove_pointer_t<plist_t>, PlistFree>;

// Parses either encoding. libplist gives no reason for a failure, only nothing.
Result<Plist> parse_plist(std::string_view bytes);
Result<Plist> read_plist(const std::filesystem::path& path);

// The string value of `key` when `dictionary` is a dictionary holding a string there.
std::optional<std::string> string_value(plist_t dictionary, const char* key);

}  // namespace kv::install
