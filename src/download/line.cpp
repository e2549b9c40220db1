#include "download/line.hpp"

#include <algorithm>

namespace kv::download {
namespace {

// A check slot's state, by ring slot.
constexpr char kFree = 0, kHeld = 1, kChecked = 2;

}  // namespace

BlockLine::BlockLine(std::size_t arena, std::size_t check_lanes)
    : ring_(kMaxInFlight),
      taken_(kMaxInFlight, kFree),
      held_(std::max<std::size_t>(check_lanes, 1)),
      // Not value-initialised: pages are touched only as blocks first land in them.
      arena_(new char[arena]),
      capacity_(arena),
      usable_(arena) {}

std::uint64_t BlockLine::released() const {
  return std::min(written_, digested_);
}

// The arena offset where `size` bytes fit after the blocks in flight, which occupy one
// contiguous stretch from the oldest one's start to head_, possibly wrapped around.
std::optional<std::size_t> BlockLine::place(std::size_t size) const {
  const std::uint64_t oldest = released();
  if (filled_ - oldest >= ring_.size()) return std::nullopt;
  if (filled_ == oldest) return 0;  // nothing in flight: start again at the front
  const auto from =
      static_cast<std::size_t>(ring_[oldest % ring_.size()].bytes.data() - arena_.get());
  if (head_ > from) {
    if (head_ + size <= usable_) return head_;
    if (size <= from) return 0;
    return std::nullopt;
  }
  if (head_ + size <= from) return head_;
  return std::nullopt;
}

void BlockLine::keep_within(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    usable_ = std::min(bytes, capacity_);
  }
  filler_.notify_one();
}

std::span<char> BlockLine::claim(std::size_t size) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> at;
  filler_.wait(lock, [&] { return halt_.stop_requested() || (at = place(size)).has_value(); });
  if (halt_.stop_requested()) return {};
  head_ = *at + size;
  return {arena_.get() + *at, size};
}

std::optional<std::uint64_t> BlockLine::pass(Block block) {
  std::uint64_t sequence;
  {
    std::lock_guard lock(mutex_);
    if (filled_ >= end_ || abandoned_) return std::nullopt;
    sequence = filled_++;
    if (block.fault) end_ = sequence + 1;
    block.sequence = sequence;
    slot(sequence) = std::move(block);
    taken_[sequence % ring_.size()] = kFree;
  }
  checker_.notify_one();
  return sequence;
}

bool BlockLine::wait_settled() {
  std::unique_lock lock(mutex_);
  filler_.wait(lock, [&] { return halt_.stop_requested() || written_ == filled_; });
  return !halt_.stop_requested();
}

// Winding down, a block that completes only now is left unchecked: the stages leave once
// the blocks complete at the stop are in, and a late one must not hold them up.
void BlockLine::complete(std::uint64_t sequence) {
  {
    std::lock_guard lock(mutex_);
    if (winding_) return;
    slot(sequence).complete = true;
  }
  checker_.notify_one();
}

void BlockLine::fault_at(std::uint64_t sequence, Error error) {
  {
    std::lock_guard lock(mutex_);
    if (winding_) return;  // the stop is what ended the transfer
    Block& block = slot(sequence);
    block.fault = std::move(error);
    block.complete = true;
  }
  checker_.notify_one();
  end_at(sequence + 1);
}

bool BlockLine::dropped(std::uint64_t sequence) const {
  std::lock_guard lock(mutex_);
  return abandoned_ || sequence >= end_;
}

void BlockLine::watch_end(std::function<void(std::uint64_t)> watch) {
  std::lock_guard lock(mutex_);
  watch_ = std::move(watch);
}

// The oldest block whose bytes are complete and that no check lane has taken.
std::optional<std::uint64_t> BlockLine::checkable() const {
  for (std::uint64_t sequence = checked_; sequence < filled_; ++sequence) {
    const std::size_t at = sequence % ring_.size();
    if (taken_[at] == kFree && ring_[at].complete) return sequence;
  }
  return std::nullopt;
}

// Whether the write or digest stage has a checked block waiting.
bool BlockLine::ready(Stage stage) {
  return (stage == Stage::write ? written_ : digested_) < checked_;
}

// Winding down, the check stage has taken every block complete by then.
bool BlockLine::wound_down() const {
  return winding_ && holding_ == 0 && !checkable();
}

Block* BlockLine::next(Stage stage, std::size_t lane) {
  std::unique_lock lock(mutex_);
  if (stage == Stage::check) {
    std::optional<std::uint64_t> found;
    checker_.wait(lock,
                  [&] { return abandoned_ || (found = checkable()).has_value() || winding_; });
    if (abandoned_ || !found) return nullptr;
    taken_[*found % ring_.size()] = kHeld;
    held_[lane] = *found;
    ++holding_;
    // Another lane may take the next complete block at once.
    checker_.notify_one();
    return &slot(*found);
  }
  // Winding down, the blocks checked by now are on disk; the write stage reports none of
  // them but waits until they are.
  (stage == Stage::write ? writer_ : digester_).wait(lock, [&] {
    return abandoned_ || (winding_ ? wound_down() : ready(stage));
  });
  if (abandoned_ || winding_) return nullptr;
  return &slot(stage == Stage::write ? written_ : digested_);
}

BlockLine::Run BlockLine::next_run(Stage stage) {
  std::unique_lock lock(mutex_);
  (stage == Stage::write ? writer_ : digester_).wait(lock, [&] {
    return abandoned_ || (winding_ ? wound_down() : ready(stage));
  });
  if (abandoned_ || winding_) return {};
  const std::uint64_t first = stage == Stage::write ? written_ : digested_;
  return {first, checked_ - first};
}

void BlockLine::done(Stage stage, std::size_t lane, std::uint64_t count) {
  {
    std::lock_guard lock(mutex_);
    switch (stage) {
      case Stage::check:
        taken_[held_[lane] % ring_.size()] = kChecked;
        --holding_;
        while (checked_ < filled_ && taken_[checked_ % ring_.size()] == kChecked) ++checked_;
        break;
      case Stage::write:
        written_ += count;
        break;
      case Stage::digest:
        digested_ += count;
        break;
    }
  }
  if (stage == Stage::check) {
    writer_.notify_one();
    digester_.notify_one();
  }
  if (stage == Stage::digest) writer_.notify_one();  // the writer may wait for the digest
  filler_.notify_one();                              // room freed, or a block checked
}

void BlockLine::fault(Block& block, Error error) {
  {
    std::lock_guard lock(mutex_);
    block.fault = std::move(error);
  }
  end_at(block.sequence + 1);
}

void BlockLine::miss(Block& block) {
  {
    std::lock_guard lock(mutex_);
    block.missed = true;
  }
  end_at(block.sequence + 1);
}

// The fill stage gives up, and no block at or past `first_dropped` goes on: those passed
// already follow the failed one in the queue, where no stage after the check reaches them.
void BlockLine::end_at(std::uint64_t first_dropped) {
  std::function<void(std::uint64_t)> watch;
  {
    std::lock_guard lock(mutex_);
    if (first_dropped >= end_) return;
    end_ = first_dropped;
    watch = watch_;
  }
  halt_.request_stop();
  filler_.notify_all();
  if (watch) watch(first_dropped);
}

bool BlockLine::wait_digested(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  writer_.wait(lock, [&] { return abandoned_ || winding_ || digested_ >= count; });
  return !abandoned_ && !winding_;
}

void BlockLine::wind_down() {
  std::function<void(std::uint64_t)> watch;
  {
    std::lock_guard lock(mutex_);
    if (winding_ || abandoned_) return;
    winding_ = true;
    end_ = std::min(end_, filled_);
    watch = watch_;
  }
  halt_.request_stop();
  for (auto* wake : {&filler_, &checker_, &writer_, &digester_}) wake->notify_all();
  if (watch) watch(0);
}

bool BlockLine::winding() const {
  std::lock_guard lock(mutex_);
  return winding_ || abandoned_;
}

void BlockLine::abandon() {
  std::function<void(std::uint64_t)> watch;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    end_ = 0;
    watch = watch_;
  }
  halt_.request_stop();
  for (auto* wake : {&filler_, &checker_, &writer_, &digester_}) wake->notify_all();
  if (watch) watch(0);
}

}  // namespace kv::download
