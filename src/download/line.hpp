#pragma once
// The blocks of one download in flight between its stages. The fill stage claims room
// for a block in a fixed arena of bytes and hands the block on, its bytes in place or
// still to come from a fetching connection; the check stage verifies each block as soon
// as its bytes are complete, in any order (the download writes each one to its place
// then); the write and digest stages then take the blocks side by side in archive
// order, and a block's bytes are reused once both are done with it. So connections may
// fill blocks in any order while nothing is reported or digested past a block that is
// not yet verified.
//
// The check stage may run in several lanes; each lane takes the oldest complete block
// no other lane holds, so two blocks are hashed at once, and the archive digest, which
// cannot be split, is the only hashing left that the stream waits for.
//
// The arena is budgeted in bytes, not in blocks (its owner sizes it; the download's
// rule is arena_size() in pass.hpp), so the largest blocks a manifest may list cannot
// blow the memory budget, and small blocks still leave the stages enough slack to run
// at once.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "base/error.hpp"

namespace kv::download {

// Where a block's bytes came from, in the order the fill stage tries them (a block that
// fails the check is taken from a later origin). The check stage verifies every block,
// whatever its origin, so the fill stage only ever reads.
enum class Origin {
  resumed,  // already in place in the partial file: nothing to write
  reused,   // copied from the previous build's archive
  copied,   // copied from an earlier block of this archive with the same digest
  fetched,  // read from the source
};

struct Block {
  std::size_t index = 0;    // in the release's block list
  std::uint64_t start = 0;  // archive offset
  std::span<char> bytes;
  Origin origin = Origin::fetched;
  // False while a connection is still filling the bytes (see BlockLine::complete).
  bool complete = true;
  // The download ends at this block with this error; no block after it is filled.
  std::optional<Error> fault;
  // Read in place or from elsewhere on disk, the block did not verify: the line ends
  // here, and the download goes on from it without that origin.
  bool missed = false;
  std::uint64_t sequence = 0;  // its place in the line, set by pass()
};

enum class Stage { check, write, digest };

class BlockLine {
 public:
  // Most blocks in flight at once, whatever their size.
  static constexpr std::size_t kMaxInFlight = 1024;

  // `arena` bytes for the blocks in flight; must hold the largest block twice.
  // `check_lanes` threads share the check stage.
  explicit BlockLine(std::size_t arena, std::size_t check_lanes = 1);
  BlockLine(const BlockLine&) = delete;
  BlockLine& operator=(const BlockLine&) = delete;

  // The arena's bytes.
  std::size_t capacity() const { return capacity_; }

  // Requested when the line ends early (a fault, a stop): the fill stage's waits and
  // reads give up at once.
  std::stop_token halted() const { return halt_.get_token(); }

  // Fill stage: room for `size` bytes, once older blocks have left it; empty when the
  // line has halted first.
  std::span<char> claim(std::size_t size);
  // Fill stage: later claims keep to the first `bytes` of the arena (all of it at most),
  // so a download on one stream keeps a small footprint whose bytes are still in the
  // cache when they are checked. Before the first claim, or to widen it.
  void keep_within(std::size_t bytes);
  // Fill stage: hands the next block on (its bytes from claim(), or a fault and no
  // bytes) and returns its sequence number. A block past a fault found downstream is
  // dropped: nothing then.
  std::optional<std::uint64_t> pass(Block block);
  // Fill stage: waits until every block handed on so far has been checked and written;
  // false when the line halted first (a check failed, or the line was stopped).
  bool wait_settled();

  // A connection: the bytes of the incomplete block `sequence` are all in.
  void complete(std::uint64_t sequence);
  // A connection: the incomplete block `sequence` cannot be had; the line ends there.
  void fault_at(std::uint64_t sequence, Error error);
  // Whether block `sequence` lies past the end of the line, so filling it is wasted.
  bool dropped(std::uint64_t sequence) const;
  // `watch` is told the first sequence number the line drops each time its end moves
  // closer (0 once it is abandoned). It runs on the thread that moved the end, outside
  // the line's lock. Set before the stages start.
  void watch_end(std::function<void(std::uint64_t first_dropped)> watch);

  // The next block for `stage` (in check lane `lane`), or nullptr once the line is
  // abandoned.
  Block* next(Stage stage, std::size_t lane = 0);
  // Write and digest stages: every checked block waiting for `stage`, taken in one
  // hand-over (with small blocks a wake-up per block would cost more than the block's
  // work); an empty run once the line is abandoned or wound down. Its blocks are
  // at(first + k).
  struct Run {
    std::uint64_t first = 0, count = 0;
  };
  Run next_run(Stage stage);
  Block& at(std::uint64_t sequence) { return slot(sequence); }
  // `stage` (in `lane`) is done with the block next() gave it, or with the first `count`
  // blocks of its run.
  void done(Stage stage, std::size_t lane = 0, std::uint64_t count = 1);
  // Check stage: the block failed; the line ends there.
  void fault(Block& block, Error error);
  // Check stage: the block is not what its origin promised; the line ends there.
  void miss(Block& block);
  // Write stage: waits until `count` blocks have been digested; false when abandoned.
  bool wait_digested(std::uint64_t count);

  // Every stage leaves at once, wherever it is. Safe from any thread, any number of
  // times.
  void abandon();
  // The line ends as a stop asks, keeping what has come: nothing more is filled and the
  // connections give up (the fill stage's waits and reads end, the watcher is told 0),
  // but the check stage still takes every block complete by now before it leaves, and
  // the write stage leaves once the check stage has. Safe from any thread.
  void wind_down();
  // Whether the line was wound down or abandoned.
  bool winding() const;

 private:
  Block& slot(std::uint64_t sequence) { return ring_[sequence % ring_.size()]; }
  std::optional<std::size_t> place(std::size_t size) const;
  void end_at(std::uint64_t sequence);
  std::uint64_t released() const;
  std::optional<std::uint64_t> checkable() const;
  bool ready(Stage stage);
  bool wound_down() const;

  mutable std::mutex mutex_;
  std::condition_variable filler_, checker_, writer_, digester_;
  std::vector<Block> ring_;          // by sequence number, kMaxInFlight of them
  std::vector<char> taken_;          // by slot: a check lane holds it or is done with it
  std::vector<std::uint64_t> held_;  // the block each check lane holds
  std::size_t holding_ = 0;          // check lanes holding a block
  std::uint64_t filled_ = 0, checked_ = 0, written_ = 0, digested_ = 0;
  std::uint64_t end_ = UINT64_MAX;  // no block at or past this sequence number is passed
  bool abandoned_ = false;
  bool winding_ = false;  // see wind_down()
  std::stop_source halt_;
  std::function<void(std::uint64_t)> watch_;
  std::unique_ptr<char[]> arena_;
  std::size_t capacity_;
  std::size_t usable_;    // of the arena's capacity (keep_within)
  std::size_t head_ = 0;  // where the next claim may start
};

}  // namespace kv::download
