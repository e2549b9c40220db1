#include "download/held.hpp"

#include <algorithm>
#include <string>

#include "platform/files.hpp"
#include "release/limits.hpp"

namespace kv::download {
namespace {

// How far past the first block missing an attempt may have left blocks: the most bytes
// a line holds in flight (see arena_size), with room for a block that straddles it.
constexpr std::uint64_t kKeptReach =
    std::max<std::uint64_t>(kSpreadBudget, kArenaBudget) + release::kMaxBlock;

bool covered(const std::vector<platform::Extent>& extents, std::uint64_t start,
             std::uint64_t size) {
  auto after = std::ranges::upper_bound(extents, start, {}, &platform::Extent::begin);
  return after != extents.begin() && std::prev(after)->end >= start + size;
}

}  // namespace

std::uint64_t bytes_written_whole(const platform::Descriptor& file, std::uint64_t length,
                                  const release::Release& release) {
  const auto extents = platform::data_extents(file.get(), length);
  std::uint64_t at = 0, written = 0;
  for (const auto& chunk : release.chunks) {
    if (at + chunk.size > length) break;
    if (covered(extents, at, chunk.size)) written += chunk.size;
    at += chunk.size;
  }
  return written;
}

Result<Held> Held::survey(const Job& job, const Resume& resume, std::uint64_t length) {
  const auto& chunks = job.release.chunks;
  const auto extents = platform::data_extents(job.file.get(), length);
  std::size_t i = resume.first;
  std::uint64_t at = resume.start;
  // A block of the stretch failed the check last time: what follows it is verified here.
  if (resume.missed != Origin::resumed) {
    for (; i < chunks.size() && covered(extents, at, chunks[i].size); ++i) at += chunks[i].size;
  }
  Held held;
  held.stretch_end_ = i;
  const std::uint64_t reach = at + kKeptReach;
  std::string buffer;
  for (; i < chunks.size() && at < reach && at < length; at += chunks[i++].size) {
    const bool missed = i == resume.first && resume.missed;
    buffer.resize(chunks[i].size);
    held.kept_.push_back(!missed && covered(extents, at, chunks[i].size) &&
                         read_valid(job.file, at, buffer, chunks[i].hash));
  }
  if (length > at) KV_CHECK(about(job.file.truncate(at), job.partial.string()));
  return held;
}

}  // namespace kv::download
