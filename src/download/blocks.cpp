#include "download/blocks.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/messages.hpp"
#include "download/line.hpp"
#include "download/pieces.hpp"
#include "download/repeats.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "release/verify.hpp"

namespace kv::download {
namespace {

// Bytes of blocks in flight between the stages. Six blocks let the fill, check and
// digest stages each hold one with one more in reserve for each; small blocks get at
// least 4 MiB, so the stages still work in long stretches between hand-overs; and
// three of the largest blocks a manifest may list (4 MiB) are the most there is.
constexpr std::size_t kArenaBlocks = 6;
constexpr std::size_t kArenaFloor = 4 << 20;
constexpr std::size_t kArenaBudget = 12 << 20;
// With several connections, each needs room for the piece it fetches and for one it has
// finished while an older piece is still coming: two pieces per connection, within
// 32 MiB whatever the number of connections, so the whole download stays within 64 MiB
// (measured: 28 MiB besides the arena with eight connections).
constexpr std::size_t kSpreadBudget = 32 << 20;
// Two blocks hashed at once for the check, so that the archive digest, which cannot be
// split, is the only hashing the stream waits for, even on a CPU without SHA
// instructions.
constexpr std::size_t kCheckLanes = 2;

// Where an archive to take blocks from holds a block: which one, at what offset.
struct Location {
  std::uint32_t source = 0;  // index into the job's sources
  std::uint64_t offset = 0;
};

// Digest → where that block sits in the archives to take blocks from (its last
// occurrence, in the last archive listing it), held compactly: a manifest near its size
// limit lists some 44,000 blocks. Digest texts that are not digests of anything (kept as
// written) sit in a map of their own.
class ReuseIndex {
 public:
  explicit ReuseIndex(std::span<const Previous> sources) {
    for (std::uint32_t source = 0; source < sources.size(); ++source) {
      std::uint64_t offset = 0;
      for (const auto& chunk : sources[source].release.chunks) {
        if (const auto* bytes = chunk.hash.bytes())
          entries_.push_back({*bytes, {source, offset}});
        else
          others_[chunk.hash.text()] = {source, offset};
        offset += chunk.size;
      }
    }
    // Sorted by digest, equal digests in list order (stable); then only the last of
    // each stays. Sorting in place: no second copy of the index, even for a moment.
    std::ranges::stable_sort(entries_,
                             [](const Entry& a, const Entry& b) { return a.digest < b.digest; });
    auto last = std::unique(entries_.rbegin(), entries_.rend(),
                            [](const Entry& a, const Entry& b) { return a.digest == b.digest; });
    entries_.erase(entries_.begin(), last.base());
    entries_.shrink_to_fit();
  }

  std::optional<Location> find(const release::Digest& digest) const {
    if (const auto* bytes = digest.bytes()) {
      auto found = std::ranges::lower_bound(entries_, *bytes, {}, &Entry::digest);
      if (found == entries_.end() || found->digest != *bytes) return std::nullopt;
      return found->at;
    }
    auto found = others_.find(digest.text());
    if (found == others_.end()) return std::nullopt;
    return found->second;
  }
  bool contains(const release::Digest& digest) const { return find(digest).has_value(); }

 private:
  struct Entry {
    release::DigestBytes digest;
    Location at;
  };
  std::vector<Entry> entries_;
  std::unordered_map<std::string, Location> others_;
};

std::string_view bytes_of(std::span<const char> buffer) {
  return {buffer.data(), buffer.size()};
}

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

// What every pass over the blocks works from; all of it outlives the stage threads.
struct Job {
  const Source& source;
  const release::Release& release;
  const std::filesystem::path& partial;
  const platform::Descriptor& file;
  std::span<const Previous> sources;  // archives to take unchanged blocks from
  const ReuseIndex& reuse;
  const Repeats& repeats;

  // Whether block `i` may come from somewhere else than the source, so a run of blocks
  // to fetch ends before it.
  bool elsewhere(std::size_t i) const {
    return reuse.contains(release.chunks[i].hash) || repeats.earlier(i).has_value();
  }
};

// The end (block index) of the run of blocks to fetch that starts at `first`: up to,
// not including, the next block that may come from elsewhere.
std::size_t run_end(const Job& job, std::size_t first) {
  std::size_t next = first + 1;
  while (next < job.release.chunks.size() && !job.elsewhere(next)) ++next;
  return next;
}

// Where a pass begins, and what the one before it found out there.
struct Resume {
  std::size_t first = 0;    // block index
  std::uint64_t start = 0;  // its archive offset
  // The first block's bytes did not verify when taken from this origin last time, so
  // this pass takes it from a later one: the previous build, then the source.
  std::optional<Origin> missed;
};

// Whether `file` holds exactly buffer.size() bytes at `offset`, now in the buffer.
bool read_whole(const platform::Descriptor& file, std::uint64_t offset, std::span<char> buffer) {
  auto count = file.read_at(offset, buffer);
  return count && *count == buffer.size();
}

std::uint64_t largest_block(const release::Release& release) {
  std::uint64_t largest = 0;
  for (const auto& chunk : release.chunks) largest = std::max(largest, chunk.size);
  return largest;
}

// Never less than the largest block, never more than the archive needs.
std::size_t within_archive(const release::Release& release, std::uint64_t wanted) {
  return static_cast<std::size_t>(std::max(largest_block(release), std::min(wanted, release.size)));
}

std::uint64_t one_stream_bytes(const release::Release& release) {
  return std::clamp<std::uint64_t>(kArenaBlocks * largest_block(release), kArenaFloor,
                                   kArenaBudget);
}

// The arena for a download on one stream.
std::size_t one_stream_arena(const release::Release& release) {
  return within_archive(release, one_stream_bytes(release));
}

std::size_t arena_size(const release::Release& release, const Source& source) {
  std::uint64_t wanted = one_stream_bytes(release);
  if (source.connections() > 1) {
    const std::uint64_t pieces =
        2 * source.connections() * (source.piece_bytes() + largest_block(release));
    wanted = std::clamp<std::uint64_t>(pieces, wanted, kSpreadBudget);
  }
  return within_archive(release, wanted);
}

// The most bytes a piece holds: what the source asks for, within what the line holds.
// A piece's blocks all wait in the line, incomplete, until its last block is claimed and
// the piece goes to a connection, so a piece the arena cannot hold whole would wait for
// room that only it could free. A piece ends at the first block boundary at or past
// this size, passing it by up to a block, and a block that does not fit in what is left
// at the arena's end leaves that unused: two of the largest blocks are kept aside.
std::uint64_t piece_size(const Source& source, const release::Release& release, std::size_t arena) {
  const std::uint64_t aside = 2 * largest_block(release);
  return std::min(source.piece_bytes(), arena > aside ? arena - aside : 1);
}

// The fill stage: decides for every block, in order, whether it is in place, comes from
// the previous archive or comes from the source, and fills its slot from there. It only
// reads: the check stage verifies every block, so hashing never holds the stream or the
// disk up. A block in place or in the previous archive that fails the check ends the
// pass, and the next pass starts at that block without that origin; so the outcome is
// the one a download that verified each block before taking the next would have.
//
// A long run of blocks to fetch is cut into pieces that several connections fetch at
// once (see Fetcher); the fill stage then hands the run's blocks on still empty and
// goes on with the next block at once. A short run, a source with one connection, or a
// server that answers a range with the whole archive gets one request for the run, read
// here block by block.
class Filler {
 public:
  Filler(const Job& job, BlockLine& line, std::uint64_t length, Resume resume)
      : job_(job),
        line_(line),
        length_(length),
        resume_(resume),
        piece_size_(piece_size(job.source, job.release, line.capacity())),
        pacer_(job.source.connections(), job.source.spread_below()),
        fetcher_(job.source, job.release, line, job.source.connections()) {
    // Until a run spreads, the download is one stream and keeps that one's footprint.
    if (!pacer_.at_once() && job.source.connections() > 1)
      line.keep_within(one_stream_arena(job.release));
  }

  void run() {
    const auto& chunks = job_.release.chunks;
    std::uint64_t start = resume_.start;
    for (std::size_t i = resume_.first; i < chunks.size(); ++i) {
      std::span<char> bytes = line_.claim(chunks[i].size);
      if (bytes.empty()) break;
      auto origin = fill(i, start, bytes);
      if (!origin) {
        // A halted line made the fill fail; the reason lies downstream or with the caller.
        if (!line_.halted().stop_requested())
          line_.pass({.index = i, .start = start, .fault = std::move(origin).error()});
        break;
      }
      const bool pending = *origin == Origin::fetched && i < spread_end_;
      auto sequence = line_.pass(
          {.index = i, .start = start, .bytes = bytes, .origin = *origin, .complete = !pending});
      if (pending && sequence) {
        if (!hand_over(i, {*sequence, start, bytes})) break;
      }
      start += chunks[i].size;
    }
    fetcher_.close();
  }

 private:
  // Whether block `i` may still come from `origin`.
  bool may_take(std::size_t i, Origin origin) const {
    return i != resume_.first || !resume_.missed || origin > *resume_.missed;
  }

  Result<Origin> fill(std::size_t i, std::uint64_t start, std::span<char> bytes) {
    const auto& chunks = job_.release.chunks;
    const release::Chunk& chunk = chunks[i];
    if (i < spread_end_) return Origin::fetched;  // a connection fills it
    if (may_take(i, Origin::resumed) && start + chunk.size <= length_ &&
        read_whole(job_.file, start, bytes))
      return Origin::resumed;
    if (length_ > start) {
      KV_CHECK(about(job_.file.truncate(start), job_.partial.string()));
      length_ = start;
    }
    auto reusable = job_.reuse.find(chunk.hash);
    if (reusable && may_take(i, Origin::reused) &&
        read_whole(job_.sources[reusable->source].archive, reusable->offset, bytes)) {
      stream_.reset();
      return Origin::reused;
    }
    // Listed before: copied from there once everything before it is verified and on disk.
    if (auto earlier = job_.repeats.earlier(i); earlier && may_take(i, Origin::copied)) {
      stream_.reset();
      if (!line_.wait_settled()) return fail(Error::stopped(msg::download_stopped));
      if (read_whole(job_.file, *earlier, bytes)) return Origin::copied;
    }
    if (!stream_) {
      // A new request only once everything before it is verified and on disk, so a
      // fault there ends the download before the request, as it would one block at
      // a time.
      if (!line_.wait_settled()) return fail(Error::stopped(msg::download_stopped));
      KV_TRY(bool spread, open_run(i, start));
      if (spread) return Origin::fetched;
      job_.source.use_connections(1);
    }
    if (alone_) {
      KV_TRY(bool spread, read_alone(i, start, bytes));
      if (spread) return Origin::fetched;
    } else if (auto read = stream_->read_exact(bytes); !read) {
      return fail(std::move(read).error().with(msg::download_interrupted));
    }
    // The next block will come from the previous archive: this run is complete.
    if (i + 1 < chunks.size() && job_.elsewhere(i + 1)) {
      stream_->finish();  // its connection serves the next run
      stream_.reset();
    }
    return Origin::fetched;
  }

  // Starts the run of blocks to fetch that begins with block `first`: over several
  // connections when it is long enough for two pieces and the first piece's answer is a
  // range (true), else as one stream read here (false). Until the measured pace has
  // called for several connections (or when every connection is to start at once), a
  // long run starts as one request for all of it, read here while its pace says the
  // line is not what holds it back (read_alone); once it has, later runs spread at once.
  Result<bool> open_run(std::size_t first, std::uint64_t start) {
    const std::size_t end = run_end(job_, first);
    cuts_ = piece_ends(first, end, start);
    const std::uint64_t last = cuts_.back() - 1;
    alone_ = false;
    if (cuts_.size() >= 2 && job_.source.connections() > 1) {
      const bool alone = !pacer_.at_once() && !fetcher_.spreading();
      KV_TRY(Range probe, job_.source.piece(job_.release, start, alone ? last : cuts_.front() - 1,
                                            line_.halted()));
      if (!probe.whole() && alone) {
        if (!std::exchange(told_, true)) job_.source.tell_spread(1, 0);
        stream_.emplace(std::move(probe));
        alone_ = true, retried_ = false, run_last_ = last;
        return false;
      }
      if (!probe.whole()) {
        spread_end_ = end;
        piece_.emplace(Piece{.opened = std::move(probe)});
        return true;
      }
      // The server ignores ranges: its answer holds the whole archive, which is what
      // one request for a run from the start to the end would bring, too.
      if (last + 1 == job_.release.size) {
        stream_.emplace(std::move(probe));
        return false;
      }
    }
    KV_TRY(Range opened, job_.source.range(job_.release, start, last, line_.halted()));
    stream_.emplace(std::move(opened));
    return false;
  }

  // Reads block `i` of a long run from the run's one request, judging the line's pace
  // as the bytes come (in slices until the first judgement, so a distant line is told
  // apart within a twentieth of a second of reading). True when the pace calls for more
  // connections: the run then goes on over them from this block, the request serving
  // the first piece (its connection is closed after it, the rest of its answer unread).
  // A broken or stalled request is asked for once more from this block, as a piece is.
  Result<bool> read_alone(std::size_t i, std::uint64_t start, std::span<char> bytes) {
    constexpr std::size_t kSlice = 256 * 1024;
    const std::size_t slice = pacer_.judged() ? bytes.size() : kSlice;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::span<char> part = bytes.subspan(at, std::min(slice, bytes.size() - at));
      const auto started = std::chrono::steady_clock::now();
      if (auto read = stream_->read_exact(part); !read) {
        if (line_.halted().stop_requested() || std::exchange(retried_, true))
          return fail(std::move(read).error().with(msg::download_interrupted));
        stream_.reset();
        KV_TRY(Range again, job_.source.range(job_.release, start, run_last_, line_.halted()));
        stream_.emplace(std::move(again));
        at = 0;
        continue;
      }
      at += part.size();
      if (auto more =
              pacer_.took(part.size(), seconds_since(started), 1, job_.source.speed_cap())) {
        piece_.emplace(Piece{.opened = std::move(stream_), .opened_at = at});
        stream_.reset();
        alone_ = false;
        spread_end_ = run_end(job_, i);
        cuts_ = piece_ends(i, spread_end_, start);
        cut_ = 0;
        line_.keep_within(SIZE_MAX);
        fetcher_.spread_from(*more, pacer_);
        return true;
      }
    }
    return false;
  }

  // The end offsets of the pieces of the run of blocks first..end-1: a run no longer
  // than the source's piece is one, read block by block as it comes; a longer one is cut
  // where a piece reaches the first block boundary at or past the piece size, or has as
  // many blocks as the line holds in flight (for the same reason as the size; see
  // piece_size).
  std::vector<std::uint64_t> piece_ends(std::size_t first, std::size_t end,
                                        std::uint64_t start) const {
    std::uint64_t run = 0;
    for (std::size_t i = first; i < end; ++i) run += job_.release.chunks[i].size;
    if (run <= job_.source.piece_bytes()) return {start + run};
    std::vector<std::uint64_t> ends;
    std::uint64_t from = start, at = start;
    std::size_t blocks = 0;
    for (std::size_t i = first; i < end; ++i) {
      at += job_.release.chunks[i].size;
      if (at - from >= piece_size_ || ++blocks == BlockLine::kMaxInFlight || i + 1 == end) {
        ends.push_back(at);
        from = at;
        blocks = 0;
      }
    }
    return ends;
  }

  // Adds block `i`, handed on empty, to the piece being gathered, and gives the piece to
  // the connections once its last block is in. False when no connection can take it:
  // the line then ends at the piece's first block.
  bool hand_over(std::size_t i, PieceBlock block) {
    if (!piece_) piece_.emplace();
    piece_->blocks.push_back(block);
    const std::uint64_t end = block.start + block.bytes.size();
    if (end < cuts_[cut_]) return true;
    ++cut_;
    if (i + 1 == spread_end_) spread_end_ = 0, cut_ = 0;
    Piece piece = std::move(*piece_);
    piece_.reset();
    const std::uint64_t first = piece.blocks.front().sequence;
    if (auto added = fetcher_.add(std::move(piece)); !added) {
      line_.fault_at(first, std::move(added).error());
      return false;
    }
    return true;
  }

  const Job& job_;
  BlockLine& line_;
  std::uint64_t length_;
  Resume resume_;
  const std::uint64_t piece_size_;
  std::optional<Range> stream_;
  // stream_ is a long run's one request while its pace is judged (read_alone): whether
  // it was asked for again already, the run's last byte.
  bool alone_ = false;
  bool retried_ = false;
  std::uint64_t run_last_ = 0;
  Pacer pacer_;
  bool told_ = false;
  // The run being spread over several connections: blocks before spread_end_, pieces
  // ending at cuts_, the one being gathered numbered cut_.
  std::size_t spread_end_ = 0;
  std::vector<std::uint64_t> cuts_;
  std::size_t cut_ = 0;
  std::optional<Piece> piece_;
  Fetcher fetcher_;
};

void check_stage(BlockLine& line, std::size_t lane, const release::Release& release) {
  while (Block* block = line.next(Stage::check, lane)) {
    if (!block->fault &&
        !release.chunks[block->index].hash.matches(release::digest(bytes_of(block->bytes)))) {
      if (block->origin == Origin::fetched)
        line.fault(*block, Error(msg::block_verification_failed));
      else
        line.miss(*block);
    }
    line.done(Stage::check, lane);
  }
}

void digest_stage(BlockLine& line, release::Hasher& digest) {
  while (Block* block = line.next(Stage::digest)) {
    // The pass ends here; a fault makes the digest moot, a miss leaves it to the next pass.
    if (block->fault || block->missed) return;
    digest.update(bytes_of(block->bytes));
    line.done(Stage::digest);
  }
}

// Starts the device writing blocks a little behind the newest one, so dirty pages do
// not pile up for the final flush; the lag leaves the newest pages to the page cache
// a little longer, where the next writes may still merge with them.
class Writeback {
 public:
  // `from`: where this pass's writes begin; pages before it are already on their way.
  Writeback(int fd, std::uint64_t from) : fd_(fd), from_(from) {}

  void written(std::uint64_t end) {
    if (end < from_ + kLag + kStep) return;
    // Only a hint: the final full flush reports any error of writing these pages.
    (void)platform::start_writeback(fd_, from_, end - kLag - from_);
    from_ = end - kLag;
  }

 private:
  static constexpr std::uint64_t kLag = 4 << 20;
  static constexpr std::uint64_t kStep = 8 << 20;
  int fd_;
  std::uint64_t from_;
};

// The write stage, on the caller's thread: writes verified blocks in order and reports
// each one, then waits for the archive digest to catch up. Returns where the next pass
// begins when a block missed, nothing when every block is in.
Result<std::optional<Resume>> write_stage(BlockLine& line, const Job& job, const Resume& resume,
                                          std::uint64_t& fetched, const OnBlock& on_block) {
  const auto& chunks = job.release.chunks;
  Writeback writeback(job.file.get(), resume.start);
  for (std::size_t i = resume.first, passed = 0; i < chunks.size(); ++i, ++passed) {
    Block* block = line.next(Stage::write);
    if (!block) return fail(Error::stopped(msg::download_stopped));
    if (block->fault) return fail(std::move(*block->fault));
    if (block->missed) {
      if (!line.wait_digested(passed)) return fail(Error::stopped(msg::download_stopped));
      return Resume{.first = i, .start = block->start, .missed = block->origin};
    }
    const std::uint64_t end = block->start + block->bytes.size();
    if (block->origin != Origin::resumed) {
      KV_CHECK(about(job.file.write_at(block->start, block->bytes), job.partial.string()));
      writeback.written(end);
    }
    if (block->origin == Origin::fetched) fetched += block->bytes.size();
    line.done(Stage::write);
    if (on_block) on_block(end, fetched);
  }
  if (!line.wait_digested(chunks.size() - resume.first))
    return fail(Error::stopped(msg::download_stopped));
  return std::nullopt;
}

// The stage threads of one download; on every way out the line is abandoned and they
// are joined, so no thread outlives what it works on.
class Crew {
 public:
  explicit Crew(BlockLine& line) : line_(line) { threads_.reserve(2 + kCheckLanes); }
  ~Crew() {
    line_.abandon();
    for (auto& thread : threads_) thread.join();
  }
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  template <class Work>
  Result<void> start(const char* name, Work work) {
    try {
      threads_.emplace_back([name, work = std::move(work)] {
        platform::name_this_thread(name);
        work();
      });
    } catch (const std::system_error& error) {
      return fail(Error::system(error.code().value(), "start a download thread"));
    }
    return {};
  }

 private:
  BlockLine& line_;
  std::vector<std::thread> threads_;
};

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
                                       const OnBlock& on_block, std::stop_token stop) {
  KV_TRY(std::uint64_t length, about(job.file.length(), job.partial.string()));
  // Declared in this order so that the threads are joined before anything they use goes.
  BlockLine line(arena_size(job.release, job.source), kCheckLanes);
  Filler filler(job, line, length, resume);
  Result<std::optional<Resume>> written = std::optional<Resume>();
  {
    Crew crew(line);
    std::stop_callback on_stop(stop, [&line] { line.abandon(); });
    KV_CHECK(crew.start("kv-fill", [&] { filler.run(); }));
    for (std::size_t lane = 0; lane < kCheckLanes; ++lane)
      KV_CHECK(crew.start("kv-check", [&, lane] { check_stage(line, lane, job.release); }));
    KV_CHECK(crew.start("kv-digest", [&] { digest_stage(line, digest); }));
    written = write_stage(line, job, resume, fetched, on_block);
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
                                          const InPlace& in_place) {
  if (stop.stop_requested()) return fail(Error::stopped(msg::download_stopped));
  const ReuseIndex reuse(sources);
  const Repeats repeats(release.chunks);
  KV_TRY(platform::Descriptor file, open_partial(partial));
  const Job job{source, release, partial, file, sources, reuse, repeats};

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
  // Each further pass starts at a block that missed, with one origin fewer for it, so
  // there are at most two per block.
  for (std::optional<Resume> resume = first; resume && resume->first < release.chunks.size();) {
    KV_TRY(resume, run_pass(job, *resume, digest, fetched, on_block, stop));
  }

  release::HashState state = digest.state();
  if (digest.finish() != release.hash) return fail(Error(msg::checksum_mismatch));
  KV_CHECK(about(file.truncate(release.size), partial.string()));
  KV_CHECK(about(platform::full_flush(file.get()), partial.string()));
  return state;
}

}  // namespace kv::download
