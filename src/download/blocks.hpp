#pragma once
// Bringing a release archive onto disk block by block: every block verified before it
// is written, an interrupted download resumed from what is already in place, blocks
// shared with the previous build copied from its archive, and runs of missing blocks
// fetched with one range request each.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/error.hpp"
#include "download/source.hpp"
#include "platform/descriptor.hpp"
#include "release/manifest.hpp"
#include "release/verify.hpp"

namespace kv::download {

// The previous build's release and an open read handle on its archive.
struct Previous {
  const release::Release& release;
  const platform::Descriptor& archive;
};

// Called after verified blocks (every one, unless a ReportPace says otherwise) with the
// archive offset completed so far and the block bytes taken from the source during
// this call.
using OnBlock = std::function<void(std::uint64_t done, std::uint64_t fetched)>;

// Bytes taken from the source that passed their check, counted as each block passes, in
// whatever order the connections complete them. Blocks wait for the oldest piece before
// they are written and reported, so with several connections the blocks written advance
// in bursts while this count grows as all connections together fetch. Read from any
// thread while the download runs.
using VerifiedCount = std::atomic<std::uint64_t>;

// How often the download reports: after a verified block once `bytes` more are done
// since the last report or `interval` has passed since it, and always after the
// archive's last block. Nothing set: after every block.
struct ReportPace {
  std::uint64_t bytes = 0;
  std::chrono::steady_clock::duration interval{};
};

// Whether `file` holds, at `offset`, exactly buffer.size() bytes whose digest text is
// `expected`'s. Never fails: any I/O error or a short file is false. The buffer keeps
// what was read.
bool read_valid(const platform::Descriptor& file, std::uint64_t offset, std::span<char> buffer,
                const release::Digest& expected);

// The bytes of the release's blocks that `file`, `length` bytes long, holds written
// whole, as the file system tells its holes from written stretches: what a partial
// download holds once blocks were written out of order. Counted from the file's extents,
// not by reading: a partial can be tens of gigabytes and this is asked at every check.
// A block written but damaged counts, as does every block where the file system tells
// no holes apart; the download itself verifies before it takes any.
std::uint64_t bytes_written_whole(const platform::Descriptor& file, std::uint64_t length,
                                  const release::Release& release);

// Makes `partial` hold exactly the release's archive, verified and flushed to disk.
// The partial file stays behind on failure so the next attempt resumes from it.
//
// A request of `stop` ends the download as a failure would, at once: no further
// request, the open responses dropped, every thread joined; but every block received
// whole by then is verified and kept, wherever it lies, and a later call reads it in
// place. It then fails with an Error::stopped() of the notice msg::download_stopped,
// which no fault ever carries.
Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial, const Previous* previous,
                              const OnBlock& on_block, std::stop_token stop = {});

// The same, taking unchanged blocks by digest from any of `sources`: the previous
// build's archive, and a partial download of another release that the offer replaced.
// Every block taken is verified against the release like any other.
Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial,
                              std::span<const Previous> sources, const OnBlock& on_block,
                              std::stop_token stop = {});

// What the caller knows of the partial file without reading it: it holds the release's
// first `blocks` blocks, verified (a clone of an archive whose verified bytes are
// untouched since), and the archive digest stood at `digest` after the first
// digest->length of those bytes. Without a digest those blocks are read to hash them.
struct InPlace {
  std::size_t blocks = 0;
  std::optional<release::HashState> digest;
};

// As above, starting after the blocks in place; returns the archive digest's state
// after the last byte, for the next update to go on from. Blocks in place are not
// read, checked or written, and not reported one by one: one report says they are done.
// `verified`, when given, grows by the bytes of each fetched block that passes its check.
// The blocks after them are reported as `pace` says.
Result<release::HashState> download_after(const Source& source, const release::Release& release,
                                          const std::filesystem::path& partial,
                                          std::span<const Previous> sources,
                                          const OnBlock& on_block, std::stop_token stop,
                                          const InPlace& in_place,
                                          VerifiedCount* verified = nullptr, ReportPace pace = {});

}  // namespace kv::download
