/*
 * Converts between stamps in memory and a JSON record. Each archive entry has one slot, empty when
 * nothing is known, so an entry's index is the key throughout. read accepts a record whole or not
 * at all, and its failures look the same as knowing no file.
 */
#include "install/file_stamps.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace kv::install {
namespace {

using json = nlohmann::json;

// A record is a few dozen bytes per file; this bounds what a damaged one makes us read.
constexpr std::uint64_t kMostRecordBytes = std::uint64_t{1} << 28;

}  // namespace

FileStamps::FileStamps(std::size_t entries, const std::vector<EntryStamp>& stamps, timespec now)
    : by_entry_(entries) {
  // Stamps that are unsettled or beyond the archive's entries are dropped, leaving the slot as it
  // was.
  for (const auto& [entry, stamp] : stamps)
    if (entry < entries && platform::settled(stamp, now)) by_entry_[entry] = stamp;
}

FileStamps FileStamps::read(const std::filesystem::path& record, std::size_t entries) {
  auto text = platform::read_file(record, kMostRecordBytes);
  if (!text) return {};
  // Parsing without exceptions gives a discarded value for bad text. The object test must precede
  // value(), which throws on other types; an absent "entries" becomes null and matches no count.
  auto document = json::parse(*text, nullptr, false);
  if (document.is_discarded() || !document.is_object() ||
      document.value("entries", json()) != entries)
    return {};
  const auto files = document.value("files", json::array());
  if (!files.is_array()) return {};
  FileStamps known;
  known.by_entry_.resize(entries);
  for (const auto& file : files) {
    // The types are checked before any get, which would throw on a string.
    if (!file.is_array() || file.size() != 4 ||
        !std::ranges::all_of(file, [](const json& field) { return field.is_number_integer(); }))
      return {};
    // A negative index wraps to a huge unsigned one, -1 to 2^64 - 1, and fails the range test
    // below.
    auto entry = file[0].get<std::uint64_t>();
    if (entry >= entries) return {};
    known.by_entry_[entry] = platform::FileStamp{
        file[1].get<std::uint64_t>(), file[2].get<std::int64_t>(), file[3].get<std::int64_t>()};
  }
  return known;
}

// Writes the rows read expects: with three entries and only entry 1 known, "entries" is 3 and
// "files" holds one row, starting with 1.
std::string FileStamps::document() const {
  json files = json::array();
  for (std::size_t entry = 0; entry < by_entry_.size(); ++entry)
    if (const auto& stamp = by_entry_[entry])
      files.push_back({entry, stamp->inode, stamp->changed_seconds, stamp->changed_nanoseconds});
  return json{{"entries", by_entry_.size()}, {"files", std::move(files)}}.dump();
}

std::optional<platform::FileStamp> FileStamps::of(std::size_t entry) const {
  // An index out of range is simply unknown, so a default-constructed object can be asked about
  // any entry.
  return entry < by_entry_.size() ? by_entry_[entry] : std::nullopt;
}

std::size_t FileStamps::known() const {
  return static_cast<std::size_t>(
      std::ranges::count_if(by_entry_, [](const auto& s) { return s.has_value(); }));
}

}  // namespace kv::install
