#pragma once
// What an unpack will make, worked out before anything is written: every folder (those
// the archive names and those its paths pass through), every file and every link, each
// with its path as it will be spelled. A folder is spelled as the first entry that
// passes through it spells it, so "A/x" and "a/y" share one folder "A" everywhere, as
// they do on a file system that ignores case.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

#include "base/error.hpp"
#include "install/names.hpp"
#include "install/zip.hpp"

namespace kv::install {

struct PlannedEntry {
  std::size_t index = 0;   // in the archive
  Segments path;           // spelled; the last segment is the entry's own name
  std::uint64_t data = 0;  // offset of its data (files and links)
  mode_t mode = 0;         // permission bits before the umask; never setuid, setgid or sticky
  timespec time{};
};

struct Plan {
  std::vector<Segments> folders;             // every folder to make, each after its parent
  std::vector<PlannedEntry> folder_entries;  // folders the archive names, for their times
  std::vector<PlannedEntry> files;           // largest first
  std::vector<PlannedEntry> links;
  std::uint64_t file_bytes = 0;
};

// Opens every entry (checking its local header again) and lays out the plan. The
// archive must have passed check_archive.
Result<Plan> plan_unpack(zip::Archive& archive);

}  // namespace kv::install
