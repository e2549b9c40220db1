#include "install/file_stamps.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_nesting.hpp"
#include "platform/files.hpp"

namespace kv::install {
namespace {

using json = nlohmann::json;

// The record written for an archive of `entries` entries is at most this long: each
// file is "[entry,inode,seconds,nanoseconds]," with four numbers of at most 20
// characters, after a header of "{"entries":N,"files":[" and before "]}". A longer one
// is damage; it is not read at all.
constexpr std::uint64_t kMostHeaderBytes = 64;
constexpr std::uint64_t kMostFileBytes = 4 * 20 + 6;

std::uint64_t most_record_bytes(std::size_t entries) {
  return kMostHeaderBytes + kMostFileBytes * entries;
}

}  // namespace

FileStamps::FileStamps(std::size_t entries, const std::vector<EntryStamp>& stamps, timespec now)
    : by_entry_(entries) {
  // Stamps that are unsettled or beyond the archive's entries are dropped, leaving the slot as it
  // was.
  for (const auto& [entry, stamp] : stamps)
    if (entry < entries && platform::settled(stamp, now)) by_entry_[entry] = stamp;
}

FileStamps FileStamps::read(const std::filesystem::path& record, std::size_t entries) {
  // Only a shortcut: a record that is no regular file, a link, too long or too deep
  // knows no file, and the files are read back.
  auto text = platform::read_file(record, most_record_bytes(entries), platform::FinalLink::refused);
  if (!text) return {};
  auto document = parse_json(*text);
  if (document.is_discarded() || !document.is_object() ||
      document.value("entries", json()) != entries)
    return {};
  const auto files = document.value("files", json::array());
  if (!files.is_array()) return {};
  FileStamps known;
  known.by_entry_.resize(entries);
  for (const auto& file : files) {
    if (!file.is_array() || file.size() != 4 ||
        !std::ranges::all_of(file, [](const json& field) { return field.is_number_integer(); }))
      return {};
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
