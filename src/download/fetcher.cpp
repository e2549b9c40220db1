#include "download/fetcher.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/messages.hpp"
#include "platform/process.hpp"

namespace kv::download {

Fetcher::Fetcher(const Source& source, const release::Release& release, BlockLine& line,
                 std::size_t connections)
    : source_(source),
      release_(release),
      line_(line),
      connections_(connections),
      pacer_(connections, source.spread_below()),
      allowed_(pacer_.at_once() ? connections : 1) {
  threads_.reserve(connections_);
  line_.watch_end([this](std::uint64_t first_dropped) { drop_from(first_dropped); });
}

Fetcher::~Fetcher() {
  drop_from(0);
  for (auto& thread : threads_) thread.join();
  line_.watch_end({});
}

Result<void> Fetcher::add(Piece piece) {
  std::lock_guard lock(mutex_);
  if (stopping_) return {};
  if (pacer_.at_once() && !std::exchange(told_, true)) source_.tell_spread(allowed_, 0);
  source_.use_connections(allowed_);  // a later run goes on over as many as the last
  queue_.push_back(std::move(piece));
  wake_.notify_one();
  return start_connections();
}

// Starts a thread for each queued piece no idle one takes, up to the allowed number.
// Called with the lock held.
Result<void> Fetcher::start_connections() {
  std::size_t waiting = queue_.size();
  while (waiting > idle_ && threads_.size() < std::min(allowed_, connections_)) {
    try {
      threads_.emplace_back([this] {
        platform::name_this_thread("kv-fetch");
        work();
      });
    } catch (const std::system_error& error) {
      // The threads already running take the piece; with none there is no way on.
      if (threads_.empty()) return fail(Error::system(error.code().value(), "start a connection"));
      return {};
    }
    --waiting;
  }
  return {};
}

double seconds_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::optional<std::size_t> Pacer::took(std::uint64_t bytes, double seconds, std::size_t current,
                                       std::uint64_t cap) {
  if (current >= most_) return {};
  window_bytes_ += bytes;
  window_seconds_ += seconds;
  const double window = cap == 0 ? kWindow : kCappedWindow;
  if (window_seconds_ < window * static_cast<double>(current)) return {};
  const auto each =
      static_cast<std::uint64_t>(static_cast<double>(window_bytes_) / window_seconds_);
  window_bytes_ = 0, window_seconds_ = 0;
  judged_ = true;
  const std::size_t next = connections_next({each, before_, current}, most_, spread_below_, cap);
  if (next == current) return {};
  before_ = each * current;
  return next;
}

void Fetcher::measure(std::uint64_t bytes, double seconds) {
  std::lock_guard lock(mutex_);
  if (auto next = pacer_.took(bytes, seconds, allowed_, source_.speed_cap())) grow(*next);
}

void Fetcher::grow(std::size_t connections) {
  allowed_ = connections;
  source_.tell_spread(allowed_, 0);
  (void)start_connections();  // the running threads take the pieces if none more start
}

bool Fetcher::spreading() {
  std::lock_guard lock(mutex_);
  return allowed_ > 1;
}

void Fetcher::spread_from(std::size_t connections, const Pacer& pacer) {
  std::lock_guard lock(mutex_);
  pacer_ = pacer;
  grow(connections);
}

std::size_t connections_next(const Pace& pace, std::size_t most, std::uint64_t spread_below,
                             std::uint64_t cap) {
  if (pace.current >= most) return most;
  // Near the cap, the cap and not the line holds the run back.
  const std::uint64_t target = cap == 0 ? spread_below : std::min(spread_below, cap / 4 * 3);
  const std::size_t current = std::max<std::size_t>(pace.current, 1);
  const std::uint64_t each = std::max<std::uint64_t>(pace.each, 1);
  if (each >= target / current) return current;
  if (pace.before != 0 && each * current < pace.before + pace.before / 10) return current;
  const std::uint64_t wanted = (target + each - 1) / each;
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(wanted, most)),
                                 current + 1, most);
}

void Fetcher::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void Fetcher::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || closed_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || queue_.empty()) return;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    auto active = active_.insert(active_.end(), Active{piece.blocks.front().sequence, {}});
    std::stop_token stop = active->stop.get_token();
    lock.unlock();
    fetch(piece, stop);
    piece = {};  // the response goes before the lock is taken again
    lock.lock();
    active_.erase(active);
  }
}

// Reads the piece block by block into the line. A broken or stalled stream is given a
// second chance on a new connection (the broken one is closed with its transfer), from
// the first block it did not deliver.
void Fetcher::fetch(Piece& piece, std::stop_token stop) {
  std::optional<Range> stream = std::move(piece.opened);
  std::size_t skip = stream ? piece.opened_at : 0;  // of the block being read
  bool retried = false;
  for (std::size_t i = 0; i < piece.blocks.size();) {
    const PieceBlock& block = piece.blocks[i];
    if (stop.stop_requested() || line_.dropped(block.sequence)) return;
    if (!stream) {
      auto opened = source_.range(release_, block.start, piece.last(), stop);
      if (!opened) {
        if (!stop.stop_requested()) line_.fault_at(block.sequence, std::move(opened).error());
        return;
      }
      stream.emplace(std::move(*opened));
      skip = 0;
    }
    const auto started = std::chrono::steady_clock::now();
    if (auto read = stream->read_exact(block.bytes.subspan(skip)); !read) {
      if (stop.stop_requested()) return;
      stream.reset();
      if (!std::exchange(retried, true)) continue;
      line_.fault_at(block.sequence, std::move(read).error().with(msg::download_interrupted));
      return;
    }
    measure(block.bytes.size() - skip, seconds_since(started));
    skip = 0;
    line_.complete(block.sequence);
    ++i;
  }
  if (stream) stream->finish();  // the connection serves the next piece
}

// The line ends before `first_dropped`: pieces that start there or later are of no use,
// queued or in flight. A piece that starts before it stops by itself at its first
// dropped block.
void Fetcher::drop_from(std::uint64_t first_dropped) {
  std::lock_guard lock(mutex_);
  if (first_dropped == 0) stopping_ = true;
  std::erase_if(queue_,
                [&](const Piece& piece) { return piece.blocks.front().sequence >= first_dropped; });
  for (auto& active : active_)
    if (active.first >= first_dropped) active.stop.request_stop();
  wake_.notify_all();
}

}  // namespace kv::download
