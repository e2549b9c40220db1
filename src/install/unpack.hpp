#pragma once
// Writing a checked archive into a folder: the parser that checked it writes it, so
// nothing can read the archive differently from the checks. Every path is made
// relative to an open folder and never through a link: folders first, then files on
// one worker per core, then links, each link then followed through the tree actually
// made. An update takes the files that did not change from the installed build.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/error.hpp"
#include "install/file_stamps.hpp"
#include "install/zip.hpp"

namespace kv::install {

// Called on the unpacking thread with the bytes written so far, at most every 100 ms
// and never less than before.
using OnUnpacked = std::function<void(std::uint64_t done)>;

// An installed build whose files an update may take instead of writing them again.
struct Installed {
  zip::Archive* archive;       // the archive it was installed from, opened
  std::filesystem::path game;  // where that archive was unpacked
  // The stamps that unpack left on its files: only a file whose stamp is still the same
  // is taken; none is taken without them.
  const FileStamps* stamps = nullptr;
};

struct UnpackOptions {
  OnUnpacked on_unpacked;
  std::stop_token stop;
  std::optional<Installed> installed;
  unsigned workers = 0;  // 0: one per core
  Decoder decoder = default_decoder();
};

struct UnpackTally {
  std::uint64_t written = 0;  // bytes inflated or copied into files
  std::uint64_t taken = 0;    // bytes of files taken from the installed build
  std::uint64_t taken_files = 0;
  std::uint64_t cloned_files = 0;  // of those, files that share the installed file's extents
  std::vector<EntryStamp> stamps;  // of every file made, once it was whole
};

// Whether the installed build's entry `installed` gives the file of `entry`: same name,
// sizes, CRC-32 and mode (the installed file is taken only while its stamp shows that
// nothing touched it since its unpack).
bool unchanged(const zip::Entry& installed, const zip::Entry& entry);

// Bytes of `archive`'s entries that no entry of `installed` gives: what an update writes
// anew where the installed files can be cloned.
std::uint64_t bytes_to_write(const zip::Archive& archive, const zip::Archive& installed);

// Unpacks `archive`, which check_archive has passed, into the existing empty folder
// `destination`. A write that fails is "Could not extract the app" with its reason; data
// that does not inflate to its CRC, "Could not extract the app". A stop request ends
// the unpack within one piece of one entry and fails with an Error::stopped(); what
// was written stays for the caller to remove.
Result<UnpackTally> unpack(zip::Archive& archive, const std::filesystem::path& destination,
                           const UnpackOptions& options);

}  // namespace kv::install
