#pragma once
// Bringing a release archive onto disk block by block: every block verified before it
// is written, an interrupted download resumed from what is already in place, blocks
// shared with the previous build copied from its archive, and runs of missing blocks
// fetched with one range request each.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>

#include "base/error.hpp"
#include "download/source.hpp"
#include "platform/descriptor.hpp"
#include "release/manifest.hpp"

namespace kv::download {

// The previous build's release and an open read handle on its archive.
struct Previous {
  const release::Release& release;
  const platform::Descriptor& archive;
};

// Called after every block with the archive offset completed so far and the block
// bytes taken from the source during this call.
using OnBlock = std::function<void(std::uint64_t done, std::uint64_t fetched)>;

// Whether `file` holds, at `offset`, exactly buffer.size() bytes whose digest text is
// `expected`'s. Never fails: any I/O error or a short file is false. The buffer keeps
// what was read.
bool read_valid(const platform::Descriptor& file, std::uint64_t offset, std::span<char> buffer,
                const release::Digest& expected);

// Makes `partial` hold exactly the release's archive, verified and flushed to disk.
// The partial file stays behind on failure so the next attempt resumes from it.
//
// A request of `stop` ends the download as a failure would, at once: no further
// request, the open response dropped, the block being written finished, every
// thread joined, the verified blocks kept. It then fails with an Error::stopped() of
// the notice msg::download_stopped, which no fault ever carries.
Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial, const Previous* previous,
                              const OnBlock& on_block, std::stop_token stop = {});

}  // namespace kv::download
