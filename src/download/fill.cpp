#include "download/fill.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "base/messages.hpp"
#include "download/fetcher.hpp"

namespace kv::download {
namespace {

// The most bytes a piece holds: what is wanted, within what the line holds.
// A piece's blocks all wait in the line, incomplete, until its last block is claimed and
// the piece goes to a connection, so a piece the arena cannot hold whole would wait for
// room that only it could free. A piece ends at the first block boundary at or past
// this size, passing it by up to a block, and a block that does not fit in what is left
// at the arena's end leaves that unused: two of the largest blocks are kept aside.
std::uint64_t piece_size(const release::Release& release, std::uint64_t wanted, std::size_t arena) {
  const std::uint64_t aside = 2 * largest_block(release);
  return std::min(wanted, arena > aside ? arena - aside : 1);
}

}  // namespace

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
  Filler(const Job& job, BlockLine& line, const Held& held, Resume resume)
      : job_(job),
        line_(line),
        held_(held),
        resume_(resume),
        piece_room_(piece_size(job.release, SIZE_MAX, line.capacity())),
        piece_size_(piece_size(job.release, job.source.piece_bytes(), line.capacity())),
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

  // Whether block `i` may come from elsewhere than the source, so a run of blocks to
  // fetch ends before it: from the partial file itself, or as for any pass.
  bool elsewhere(std::size_t i) const { return job_.elsewhere(i) || held_.in_place(i); }

  // The end (block index) of the run of blocks to fetch that starts at `first`: up to,
  // not including, the next block that may come from elsewhere.
  std::size_t run_end(std::size_t first) const {
    std::size_t next = first + 1;
    while (next < job_.release.chunks.size() && !elsewhere(next)) ++next;
    return next;
  }

  Result<Origin> fill(std::size_t i, std::uint64_t start, std::span<char> bytes) {
    const auto& chunks = job_.release.chunks;
    const release::Chunk& chunk = chunks[i];
    if (i < spread_end_) return Origin::fetched;  // a connection fills it
    // Nothing is cut off here (the survey did): a block fetched or copied later
    // overwrites whatever its place holds.
    if (may_take(i, Origin::resumed) && held_.in_place(i) && read_whole(job_.file, start, bytes))
      return Origin::resumed;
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
    // The next block will come from elsewhere: this run is complete.
    if (i + 1 < chunks.size() && elsewhere(i + 1)) {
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
    const std::size_t end = run_end(first);
    cuts_ = piece_ends(first, end, start);
    const std::uint64_t last = cuts_.back() - 1;
    alone_ = false;
    if (cuts_.size() >= 2 && job_.source.connections() > 1) {
      const bool alone = !pacer_.at_once() && !fetcher_.spreading();
      KV_TRY(Range probe, job_.source.piece(job_.release, start, alone ? last : cuts_.front() - 1,
                                            line_.halted()));
      pacer_.answered(probe.round_trip());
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
  // as the bytes come (in slices until the number of connections is settled, so the
  // pacer sees bytes arrive in every round trip). True when the pace calls for more
  // connections: the run then goes on over them from this block, the request serving
  // the first piece (its connection is closed after it, the rest of its answer unread).
  // A broken or stalled request is asked for once more from this block, as a piece is.
  Result<bool> read_alone(std::size_t i, std::uint64_t start, std::span<char> bytes) {
    const std::size_t slice = pacer_.settled() ? bytes.size() : kPaceSlice;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::span<char> part = bytes.subspan(at, std::min(slice, bytes.size() - at));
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
      if (auto more = pacer_.took(part.size(), Pacer::Clock::now(), 1, job_.source.speed_cap())) {
        piece_.emplace(Piece{.opened = std::move(stream_), .opened_at = at});
        stream_.reset();
        alone_ = false;
        spread_end_ = run_end(i);
        piece_size_ = piece_size(job_.release,
                                 pacer_.piece_bytes(job_.source.piece_bytes(), piece_room_, *more),
                                 line_.capacity());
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

  // Cuts the rest of the run being spread, from block `next` at `start`, anew when the
  // number of connections has changed the size its pieces should have.
  void recut(std::size_t next, std::uint64_t start) {
    if (spread_end_ == 0) return;
    const std::uint64_t size =
        piece_size(job_.release, fetcher_.piece_bytes(job_.source.piece_bytes(), piece_room_),
                   line_.capacity());
    if (size == piece_size_) return;
    piece_size_ = size;
    cuts_ = piece_ends(next, spread_end_, start);
    cut_ = 0;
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
    recut(i + 1, end);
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
  const Held& held_;
  Resume resume_;
  const std::uint64_t piece_room_;  // the most a piece may hold
  std::uint64_t piece_size_;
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

FillStage::FillStage(const Job& job, BlockLine& line, const Held& held, Resume resume)
    : filler_(std::make_unique<Filler>(job, line, held, resume)) {}

FillStage::~FillStage() = default;

void FillStage::run() {
  filler_->run();
}

}  // namespace kv::download
