// What an unpack tool may read into an entry beyond its central directory record.
// The archive checks judge the name and type that the central directory gives; the
// tools also honour extra fields: Info-ZIP's "xl" field carries a second set of
// external attributes (a file in the directory becomes a link on disk), and a Unicode
// Path field renames the entry (a deep link lands at the top). So every field the
// checks do not apply themselves is refused, and so is a name a tool would cut short.
#include <algorithm>
#include <array>
#include <cstdio>

#include "install/zip.hpp"
#include "install/zip_fields.hpp"

namespace kv::install::zip {
namespace {

using detail::Fields;

constexpr std::uint16_t kUnicodePath = 0x7075;  // Info-ZIP "up": version, CRC, UTF-8 name

// Fields that change neither the name nor the type of an entry, or that this reader
// applies itself (ZIP64).
constexpr std::array<std::uint16_t, 6> kHeeded{
    detail::kZip64ExtraId,
    0x000a,  // NTFS timestamps
    0x5455,  // extended timestamp "UT"
    0x5855,  // Info-ZIP Unix, first form "UX": times and owner ids
    0x7855,  // Info-ZIP Unix, second form "Ux": owner ids
    0x7875,  // Info-ZIP Unix, third form "ux": owner ids
};

std::string field_name(std::uint16_t id) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(id));
  return std::string("extra field ") + text;
}

// The Unicode Path field: one version byte, the CRC-32 of the header's name, then the
// name in UTF-8. Whatever its CRC says, it passes only when it renames nothing.
bool renames(std::string_view data, std::string_view name) {
  constexpr std::size_t kPrefix = 5;
  return data.size() < kPrefix || data.substr(kPrefix) != name;
}

}  // namespace

bool control_byte(std::string_view raw_name) {
  return std::ranges::any_of(raw_name, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::optional<std::string> unheeded_field(std::string_view extra, std::string_view name) {
  while (!extra.empty()) {
    if (extra.size() < 4) return "extra fields end in a fragment";
    Fields header(extra);
    std::uint16_t id = header.u16();
    std::uint16_t length = header.u16();
    if (length > extra.size() - 4) return field_name(id) + " overruns the extra fields";
    std::string_view data = extra.substr(4, length);
    extra.remove_prefix(4 + std::size_t{length});
    if (id == kUnicodePath) {
      if (renames(data, name)) return "Unicode Path field gives another name";
      continue;
    }
    if (std::ranges::find(kHeeded, id) == kHeeded.end())
      return field_name(id) + " is not applied by the archive checks";
  }
  return std::nullopt;
}

Result<std::optional<std::string>> Archive::disguise(std::size_t index) {
  KV_CHECK(open_entry(index));
  const Entry& entry = entries_[index];
  using Why = std::optional<std::string>;
  if (control_byte(entry.raw_name)) return Why("name holds a control byte");
  if (auto why = unheeded_field(entry.extra, entry.name)) return Why("central " + *why);
  KV_TRY(std::string local, local_extra(index));
  if (auto why = unheeded_field(local, entry.name)) return Why("local " + *why);
  return Why();
}

}  // namespace kv::install::zip
