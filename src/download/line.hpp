#pragma once
// The blocks of one download in flight between its stages. The fill stage claims room
// for a block in a fixed arena of bytes and hands the block on; the check stage
// verifies it; the write and digest stages then take it side by side, and its bytes
// are reused once both are done with it. Every block leaves every stage in archive
// order, so each stage is a cursor over one queue and nothing is ever reordered.
//
// The check stage may run in several lanes, lane k taking every n-th block from the
// k-th on: then two blocks are hashed at once, and the archive digest, which cannot be
// split, is the only hashing left that the stream waits for.
//
// The arena is budgeted in bytes, not in blocks (its owner sizes it; the download's
// rule is arena_size() in blocks.cpp), so the largest blocks a manifest may list cannot
// blow the memory budget, and small blocks still leave the stages enough slack to run
// at once.

#include <condition_variable>
#include <cstdint>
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
  fetched,  // read from the source
};

struct Block {
  std::size_t index = 0;    // in the release's block list
  std::uint64_t start = 0;  // archive offset
  std::span<char> bytes;
  Origin origin = Origin::fetched;
  // The download ends at this block with this error; no block after it is filled.
  std::optional<Error> fault;
  // Read in place or from the previous build, the block did not verify: the line ends
  // here, and the download goes on from it without that origin.
  bool missed = false;
};

enum class Stage { check, write, digest };

class BlockLine {
 public:
  // Most blocks in flight at once, whatever their size.
  static constexpr std::size_t kMaxInFlight = 256;

  // `arena` bytes for the blocks in flight; must hold the largest block twice.
  // `check_lanes` threads share the check stage.
  explicit BlockLine(std::size_t arena, std::size_t check_lanes = 1);
  BlockLine(const BlockLine&) = delete;
  BlockLine& operator=(const BlockLine&) = delete;

  // Requested when the line ends early (a fault, a stop): the fill stage's waits and
  // reads give up at once.
  std::stop_token halted() const { return halt_.get_token(); }

  // Fill stage: room for `size` bytes, once older blocks have left it; empty when the
  // line has halted first.
  std::span<char> claim(std::size_t size);
  // Fill stage: hands the next block on (its bytes from claim(), or a fault and no
  // bytes). A block past a fault found downstream is dropped.
  void pass(Block block);
  // Fill stage: waits until every block handed on so far has been checked and written;
  // false when the line halted first (a check failed, or the line was stopped).
  bool wait_settled();

  // The next block for `stage` (in check lane `lane`), or nullptr once the line is
  // abandoned.
  Block* next(Stage stage, std::size_t lane = 0);
  // `stage` (in `lane`) is done with the block next() gave it.
  void done(Stage stage, std::size_t lane = 0);
  // Check stage: the block failed; the line ends there.
  void fault(Block& block, Error error);
  // Check stage: the block is not what its origin promised; the line ends there.
  void miss(Block& block);
  // Write stage: waits until `count` blocks have been digested; false when abandoned.
  bool wait_digested(std::uint64_t count);

  // Every stage leaves at once, wherever it is. Safe from any thread, any number of
  // times.
  void abandon();

 private:
  std::optional<std::size_t> place(std::size_t size) const;
  void halt();
  std::uint64_t released() const;
  std::uint64_t& cursor(Stage stage, std::size_t lane);
  bool ready(Stage stage, std::size_t lane);
  std::condition_variable& wake(Stage stage, std::size_t lane);

  mutable std::mutex mutex_;
  std::condition_variable filler_, writer_, digester_;
  std::vector<std::condition_variable> checkers_;  // one per check lane
  std::vector<Block> ring_;                        // by sequence number, kMaxInFlight of them
  std::vector<std::uint64_t> checking_;            // the next block of each check lane
  // Every block before checked_ is checked: the least of the lanes' next blocks.
  std::uint64_t filled_ = 0, checked_ = 0, written_ = 0, digested_ = 0;
  std::uint64_t end_ = UINT64_MAX;  // no block at or past this sequence number is passed
  bool abandoned_ = false;
  std::stop_source halt_;
  std::unique_ptr<char[]> arena_;
  std::size_t capacity_;
  std::size_t head_ = 0;  // where the next claim may start
};

}  // namespace kv::download
