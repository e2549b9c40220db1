#include "download/blocks.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/messages.hpp"
#include "download/digest.hpp"
#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::download {
namespace {

// Digest text → offset of that block in the previous archive (the last occurrence).
using ReuseIndex = std::unordered_map<std::string, std::uint64_t>;

ReuseIndex reuse_index(const Previous* previous) {
  ReuseIndex index;
  if (!previous) return index;
  std::uint64_t offset = 0;
  for (const auto& chunk : previous->release.chunks) {
    index[chunk.hash] = offset;
    offset += chunk.size;
  }
  return index;
}

std::string_view bytes_of(std::span<const char> buffer) {
  return {buffer.data(), buffer.size()};
}

// Opens the partial file without following a link, even one swapped in after the
// check: a link there could make the download overwrite any file the user owns.
Result<File> open_partial(const std::filesystem::path& partial) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(partial, error)))
    return fail(Error(msg::invalid_cache_path));
  auto file = File::open(partial, O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!file && file.error().code() == ELOOP)
    return fail(std::move(file).error().with(msg::invalid_cache_path));
  return file;
}

// The end offset of the run of blocks that starts at `first`: up to, not including,
// the next block that may come from the previous archive.
std::uint64_t run_end(const std::vector<release::Chunk>& chunks, std::size_t first,
                      std::uint64_t start, const ReuseIndex& reuse) {
  std::uint64_t end = start + chunks[first].size;
  for (std::size_t next = first + 1; next < chunks.size() && !reuse.contains(chunks[next].hash);
       ++next)
    end += chunks[next].size;
  return end;
}

}  // namespace

bool read_valid(const File& file, std::uint64_t offset, std::span<char> buffer,
                std::string_view expected) {
  auto count = file.read_at(offset, buffer);
  return count && *count == buffer.size() && release::hash(bytes_of(buffer)) == expected;
}

Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial, const Previous* previous,
                              const OnBlock& on_block) {
  const ReuseIndex reuse = reuse_index(previous);
  KV_TRY(File file, open_partial(partial));
  KV_TRY(std::uint64_t length, about(file.length(), partial.string()));
  // Two buffers: the archive digest reads one while the next block fills the other.
  // Declared before the digest, so its thread has stopped before they go.
  std::array<std::vector<char>, 2> buffers;
  KV_TRY(auto digest, BackgroundDigest::start());
  std::optional<Range> stream;
  std::uint64_t done = 0;
  std::uint64_t fetched = 0;
  const auto& chunks = release.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const release::Chunk& chunk = chunks[i];
    const std::uint64_t start = done;
    const std::uint64_t end = start + chunk.size;
    std::vector<char>& buffer = buffers[i % 2];
    buffer.resize(chunk.size);

    bool in_place = end <= length && read_valid(file, start, buffer, chunk.hash);
    if (!in_place) {
      if (length > start) {
        KV_CHECK(about(file.truncate(start), partial.string()));
        length = start;
      }
      auto reusable = reuse.find(chunk.hash);
      if (reusable != reuse.end() &&
          read_valid(previous->archive, reusable->second, buffer, chunk.hash)) {
        stream.reset();
      } else {
        if (!stream) {
          KV_TRY(Range opened, source.range(release, start, run_end(chunks, i, start, reuse) - 1));
          stream.emplace(std::move(opened));
        }
        if (auto read = stream->read_exact(buffer); !read)
          return fail(std::move(read).error().with(msg::download_interrupted));
        if (release::hash(bytes_of(buffer)) != chunk.hash)
          return fail(Error(msg::block_verification_failed));
        fetched += chunk.size;
        if (i + 1 < chunks.size() && reuse.contains(chunks[i + 1].hash)) stream.reset();
      }
      KV_CHECK(about(file.write_at(start, buffer), partial.string()));
    }
    digest->feed(buffer);
    done = end;
    if (on_block) on_block(done, fetched);
  }
  stream.reset();

  if (digest->finish() != release.hash) return fail(Error(msg::checksum_mismatch));
  KV_CHECK(about(file.truncate(release.size), partial.string()));
  KV_CHECK(about(platform::full_flush(file.fd()), partial.string()));
  return {};
}

}  // namespace kv::download
