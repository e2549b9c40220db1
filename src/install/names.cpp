#include "install/names.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "base/messages.hpp"

namespace kv::install {
namespace {

Error refused(const zip::Entry& entry, std::string why) {
  return Error::plain("ZIP entry " + entry.name + ": " + std::move(why))
      .with(Notice(msg::invalid_zip_path));
}

// The UTF-8 text without the code points HFS+ ignores. Dropped after decomposing, as
// HFS+ drops them from the decomposed names it stores: such a character between two
// combining marks keeps them from being reordered, and it does so there too.
std::string without_ignorable(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  for (std::size_t at = 0; at < text.size();) {
    utf8proc_int32_t code = 0;
    auto length =
        ::utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &code);
    if (length <= 0) return std::string(text);  // not UTF-8: the bytes stand
    if (!hfs_ignorable(static_cast<char32_t>(code)))
      kept.append(text.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
  }
  return kept;
}

}  // namespace

bool hfs_ignorable(char32_t code) {
  return (code >= 0x200C && code <= 0x200F) ||  // zero width (non-)joiner, directional marks
         (code >= 0x202A && code <= 0x202E) ||  // directional embeddings and overrides
         (code >= 0x206A && code <= 0x206F) ||  // deprecated shaping and digit controls
         code == 0xFEFF;                        // zero width no-break space (byte order mark)
}

std::string folded(std::string_view name) {
  utf8proc_uint8_t* mapped = nullptr;
  auto length = ::utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(name.data()),
      static_cast<utf8proc_ssize_t>(name.size()), &mapped,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD));
  // Only invalid UTF-8 fails, and the reader hands over none; the bytes then stand.
  if (length < 0) return std::string(name);
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  return without_ignorable(
      std::string_view(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length)));
}

Segments segments_of(std::string_view name) {
  Segments parts;
  while (true) {
    auto slash = name.find('/');
    auto part = name.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    name.remove_prefix(slash + 1);
  }
}

Segments folded_segments(std::string_view name) {
  Segments parts = segments_of(name);
  for (auto& part : parts) part = folded(part);
  return parts;
}

Result<void> check_names(const std::vector<zip::Entry>& entries) {
  // Every key an entry lands at, and whether something is written there as a folder.
  std::map<Segments, const zip::Entry*> landed;
  std::map<Segments, const zip::Entry*> not_folders;
  for (const auto& entry : entries) {
    bool folder = entry.folder();
    auto key = folded_segments(entry.name);
    if (key.empty()) {
      if (folder) continue;  // the destination itself
      return fail(refused(entry, "file without a name"));
    }
    auto [at, fresh] = landed.emplace(key, &entry);
    if (!fresh)
      return fail(refused(entry, "the same file as " + at->second->name + " on the target"));
    if (!folder) not_folders.emplace(key, &entry);
  }
  for (const auto& [key, entry] : landed) {
    for (std::size_t length = 1; length < key.size(); ++length) {
      Segments parent(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(length));
      if (auto file = not_folders.find(parent); file != not_folders.end())
        return fail(refused(*entry, "lies inside the file " + file->second->name));
    }
  }
  return {};
}

}  // namespace kv::install
