#include "download/line.hpp"

#include <algorithm>

namespace kv::download {

BlockLine::BlockLine(std::size_t arena, std::size_t check_lanes)
    : checkers_(std::max<std::size_t>(check_lanes, 1)),
      ring_(kMaxInFlight),
      checking_(checkers_.size()),
      // Not value-initialised: pages are touched only as blocks first land in them.
      arena_(new char[arena]),
      capacity_(arena) {
  for (std::size_t lane = 0; lane < checking_.size(); ++lane) checking_[lane] = lane;
}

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
    if (head_ + size <= capacity_) return head_;
    if (size <= from) return 0;
    return std::nullopt;
  }
  if (head_ + size <= from) return head_;
  return std::nullopt;
}

std::span<char> BlockLine::claim(std::size_t size) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> at;
  filler_.wait(lock, [&] { return halt_.stop_requested() || (at = place(size)).has_value(); });
  if (halt_.stop_requested()) return {};
  head_ = *at + size;
  return {arena_.get() + *at, size};
}

void BlockLine::pass(Block block) {
  {
    std::lock_guard lock(mutex_);
    if (filled_ >= end_ || abandoned_) return;
    if (block.fault) end_ = filled_ + 1;
    ring_[filled_ % ring_.size()] = std::move(block);
    ++filled_;
  }
  checkers_[(filled_ - 1) % checkers_.size()].notify_one();
}

bool BlockLine::wait_settled() {
  std::unique_lock lock(mutex_);
  filler_.wait(lock, [&] { return halt_.stop_requested() || written_ == filled_; });
  return !halt_.stop_requested();
}

std::uint64_t& BlockLine::cursor(Stage stage, std::size_t lane) {
  switch (stage) {
    case Stage::check:
      return checking_[lane];
    case Stage::write:
      return written_;
    case Stage::digest:
      return digested_;
  }
  return checked_;
}

// Whether `stage` has a block waiting: checked blocks wait for the write and digest
// stages, filled ones for the check stage.
bool BlockLine::ready(Stage stage, std::size_t lane) {
  return cursor(stage, lane) < (stage == Stage::check ? filled_ : checked_);
}

std::condition_variable& BlockLine::wake(Stage stage, std::size_t lane) {
  switch (stage) {
    case Stage::check:
      return checkers_[lane];
    case Stage::write:
      return writer_;
    case Stage::digest:
      return digester_;
  }
  return writer_;
}

Block* BlockLine::next(Stage stage, std::size_t lane) {
  std::unique_lock lock(mutex_);
  wake(stage, lane).wait(lock, [&] { return abandoned_ || ready(stage, lane); });
  if (abandoned_) return nullptr;
  return &ring_[cursor(stage, lane) % ring_.size()];
}

void BlockLine::done(Stage stage, std::size_t lane) {
  {
    std::lock_guard lock(mutex_);
    if (stage == Stage::check) {
      checking_[lane] += checking_.size();
      checked_ = std::ranges::min(checking_);
    } else {
      ++cursor(stage, lane);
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
  halt();
}

void BlockLine::miss(Block& block) {
  {
    std::lock_guard lock(mutex_);
    block.missed = true;
  }
  halt();
}

// The fill stage gives up, and no further block is passed on: every block after the
// failed one is dropped, and blocks passed already follow it in the queue.
void BlockLine::halt() {
  {
    std::lock_guard lock(mutex_);
    end_ = std::min(end_, filled_);
  }
  halt_.request_stop();
  filler_.notify_all();
}

bool BlockLine::wait_digested(std::uint64_t count) {
  std::unique_lock lock(mutex_);
  writer_.wait(lock, [&] { return abandoned_ || digested_ >= count; });
  return !abandoned_;
}

void BlockLine::abandon() {
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
  }
  halt_.request_stop();
  for (auto* wake : {&filler_, &writer_, &digester_}) wake->notify_all();
  for (auto& wake : checkers_) wake.notify_all();
}

}  // namespace kv::download
