#pragma once
// The stamps an unpack left on a build's files, kept beside the build in "files.json",
// so that an update can tell an untouched installed file from one the player changed
// without reading it again. A file's stamp is kept only once settled; a missing or
// unreadable record only means the files are written from the archive again.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "platform/stamp.hpp"

namespace kv::install {

inline constexpr const char* kFileStamps = "files.json";

// One file an unpack made, by its entry's index in the archive it came from.
struct EntryStamp {
  std::size_t entry = 0;
  platform::FileStamp stamp;
};

class FileStamps {
 public:
  FileStamps() = default;  // knows no file
  // The stamps of `stamps` that are settled at `now`, for an archive of `entries`
  // entries.
  FileStamps(std::size_t entries, const std::vector<EntryStamp>& stamps, timespec now);

  // The record of a build unpacked from an archive of `entries` entries; one that is
  // missing or damaged, or that counts another number of entries, knows no file. The
  // count is its only tie to the archive (a record of another archive of as many
  // entries reads as well), so it is only read from the build folder that holds both the
  // archive and the record its unpack wrote.
  static FileStamps read(const std::filesystem::path& record, std::size_t entries);
  std::string document() const;

  // The stamp the file of `entry` was left with, if it is known.
  std::optional<platform::FileStamp> of(std::size_t entry) const;
  std::size_t known() const;

 private:
  std::vector<std::optional<platform::FileStamp>> by_entry_;
};

}  // namespace kv::install
