#include "download/blocks.hpp"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "base/messages.hpp"
#include "download/fill.hpp"
#include "download/held.hpp"
#include "download/line.hpp"
#include "download/pass.hpp"
#include "download/repeats.hpp"
#include "download/stages.hpp"
#include "platform/files.hpp"
#include "release/verify.hpp"

namespace kv::download {
namespace {

// Opens the partial file without following a link, even one swapped in after the
// check: a link there could make the download overwrite any file the user owns.
Result<platform::Descriptor> open_partial(const std::filesystem::path& partial) {
  std::error_code error;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(partial, error)))
    return fail(Error(msg::invalid_cache_path));
  auto file = platform::open_regular(partial, platform::FinalLink::refused, O_RDWR | O_CREAT, 0666);
  if (!file && file.error().code() == ELOOP)
    return fail(std::move(file).error().with(msg::invalid_cache_path));
  return file;
}

}  // namespace

bool read_valid(const platform::Descriptor& file, std::uint64_t offset, std::span<char> buffer,
                const release::Digest& expected) {
  return read_whole(file, offset, buffer) && expected.matches(release::digest(bytes_of(buffer)));
}

namespace {

// One pass over the blocks from `resume` on, through the line of stages; the stop ends it
// at once.
Result<std::optional<Resume>> run_pass(const Job& job, const Resume& resume,
                                       release::Hasher& digest, std::uint64_t& fetched,
                                       Reports& reports, std::stop_token stop) {
  KV_TRY(std::uint64_t length, about(job.file.length(), job.partial.string()));
  KV_TRY(const Held held, Held::survey(job, resume, length));
  // Declared in this order so that the threads are joined before anything they use goes.
  BlockLine line(arena_size(job.release, job.source), kCheckLanes);
  FillStage filler(job, line, held, resume);
  Result<std::optional<Resume>> written = std::optional<Resume>();
  {
    Crew crew(line);
    // A stop keeps what has come: the blocks complete by then are checked and written.
    std::stop_callback on_stop(stop, [&line] { line.wind_down(); });
    KV_CHECK(crew.start("kv-fill", [&] { filler.run(); }));
    for (std::size_t lane = 0; lane < kCheckLanes; ++lane)
      KV_CHECK(crew.start("kv-check", [&, lane] { check_stage(line, lane, job); }));
    KV_CHECK(crew.start("kv-digest", [&] { digest_stage(line, digest); }));
    written = write_stage(line, job, resume, fetched, reports);
  }
  if (!written && stop.stop_requested()) return fail(Error::stopped(msg::download_stopped));
  return written;
}

}  // namespace

Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial, const Previous* previous,
                              const OnBlock& on_block, std::stop_token stop) {
  return download_archive(source, release, partial,
                          previous ? std::span(previous, 1) : std::span<const Previous>(), on_block,
                          std::move(stop));
}

Result<void> download_archive(const Source& source, const release::Release& release,
                              const std::filesystem::path& partial,
                              std::span<const Previous> sources, const OnBlock& on_block,
                              std::stop_token stop) {
  KV_CHECK(download_after(source, release, partial, sources, on_block, std::move(stop), {}));
  return {};
}

namespace {

// Where the pass starts and the digest stands when the partial file's first blocks are
// known to be in place: the digest brought up to their end from its state, or from the
// start, by reading the bytes in between. Nothing when the file does not hold them (the
// caller was wrong): the download then reads and checks every block, as always.
std::optional<std::pair<Resume, release::Hasher>> after_in_place(const release::Release& release,
                                                                 const platform::Descriptor& file,
                                                                 const InPlace& in_place) {
  if (in_place.blocks == 0 || in_place.blocks > release.chunks.size()) return std::nullopt;
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < in_place.blocks; ++i) end += release.chunks[i].size;
  auto length = file.length();
  if (!length || *length < end) return std::nullopt;
  std::optional<release::Hasher> digest;
  if (in_place.digest && in_place.digest->length <= end)
    digest = release::Hasher::resumed(*in_place.digest);
  std::uint64_t at = digest ? in_place.digest->length : 0;
  if (!digest) digest.emplace();
  constexpr std::size_t kRead = 4 << 20;
  std::string buffer;
  while (at < end) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kRead, end - at)));
    if (!read_whole(file, at, std::span(buffer.data(), buffer.size()))) return std::nullopt;
    digest->update(buffer);
    at += buffer.size();
  }
  return std::pair{Resume{.first = in_place.blocks, .start = end}, std::move(*digest)};
}

}  // namespace

Result<release::HashState> download_after(const Source& source, const release::Release& release,
                                          const std::filesystem::path& partial,
                                          std::span<const Previous> sources,
                                          const OnBlock& on_block, std::stop_token stop,
                                          const InPlace& in_place, VerifiedCount* verified,
                                          ReportPace pace) {
  if (stop.stop_requested()) return fail(Error::stopped(msg::download_stopped));
  const ReuseIndex reuse(sources);
  const Repeats repeats(release.chunks);
  KV_TRY(platform::Descriptor file, open_partial(partial));
  const Job job{source, release, partial, file, sources, reuse, repeats, verified};

  release::Hasher digest;
  Resume first{};
  if (auto known = after_in_place(release, file, in_place)) {
    first = known->first;
    digest = std::move(known->second);
    // The blocks in place are a clone of the installed archive, and the rest is
    // appended to it: its room is taken now, exactly, or XFS would reserve about the
    // whole archive's size again past the end while the file grows. Only a hint: where
    // nothing can be allocated ahead, the writes take the room as they go.
    if (release.size > first.start)
      (void)platform::allocate_ahead(file.get(), first.start, release.size - first.start);
    if (on_block) on_block(first.start, 0);
  }
  std::uint64_t fetched = 0;
  Reports reports(on_block, pace, first.start);
  // Each further pass starts at a block that missed, with one origin fewer for it, so
  // there are at most two per block.
  for (std::optional<Resume> resume = first; resume && resume->first < release.chunks.size();) {
    KV_TRY(resume, run_pass(job, *resume, digest, fetched, reports, stop));
  }

  release::HashState state = digest.state();
  if (digest.finish() != release.hash) return fail(Error(msg::checksum_mismatch));
  KV_CHECK(about(file.truncate(release.size), partial.string()));
  KV_CHECK(about(platform::full_flush(file.get()), partial.string()));
  return state;
}

}  // namespace kv::download
