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
  while (waiting > idle_ && live_ < std::min(allowed_, connections_)) {
    try {
      threads_.emplace_back([this] {
        platform::name_this_thread("kv-fetch");
        work();
      });
      ++live_;
    } catch (const std::system_error& error) {
      // The threads already running take the piece; with none there is no way on.
      if (threads_.empty()) return fail(Error::system(error.code().value(), "start a connection"));
      return {};
    }
    --waiting;
  }
  return {};
}

void Pacer::answered(double seconds) {
  ++answers_;
  if (seconds > 0 && (round_trip_ == 0 || seconds < round_trip_)) round_trip_ = seconds;
}

// `count` round trips in seconds, `shortest` at least.
double Pacer::trips(double count, double shortest) const {
  return std::max(count * round_trip_, shortest);
}

void Pacer::restart(Clock::time_point now, std::size_t added) {
  starting_ = true, added_ = added, answers_ = 0;
  since_ = tick_ = now;
  tick_bytes_ = 0, tick_pace_ = 0, window_bytes_ = 0;
}

// Whether the connections are past their start, counting the bytes of the tick. The
// window opens at the end of the first whole tick that did not grow by half, once the
// new connections have had time to begin.
bool Pacer::started(Clock::time_point now) {
  const double tick = std::chrono::duration<double>(now - tick_).count();
  if (tick < trips(1, kShortestTick)) return false;
  // What the connections bring beyond the pace before the change: the new ones' share.
  const double pace =
      static_cast<double>(tick_bytes_) / tick - (added_ == 0 ? 0 : static_cast<double>(before_));
  const bool grew = pace >= 1.5 * tick_pace_;
  const bool first = tick_pace_ <= 0;
  tick_pace_ = pace, tick_bytes_ = 0, tick_ = now;
  const double since = std::chrono::duration<double>(now - since_).count();
  const bool begun = answers_ >= added_;
  if (!(begun && !grew && !first) && since < trips(kLongestStart, kLongestStartSeconds))
    return false;
  starting_ = false, since_ = now;
  growing_ = added_ != 0 && grew;
  return true;
}

std::optional<std::size_t> Pacer::took(std::uint64_t bytes, Clock::time_point now,
                                       std::size_t current, std::uint64_t cap) {
  if (settled()) return {};
  if (!std::exchange(begun_, true)) {
    restart(now, 0);  // the bytes that came before the clock started are not counted
    first_byte_ = now;
    return {};
  }
  if (before_ == 0) run_bytes_ += bytes;
  const double latest = std::max(kFirstJudgement, cap == 0 ? 0 : kCappedWindow);
  if (before_ == 0 && std::chrono::duration<double>(now - first_byte_).count() >= latest)
    return judge_first(now, current, cap);
  if (starting_) {
    tick_bytes_ += bytes;
    (void)started(now);
    return {};
  }
  window_bytes_ += bytes;
  return judge(now, current, cap);
}

// A line still in its slow start after kFirstJudgement is a distant one: judged on
// everything it brought so far, it looks as slow as it is for a download of this size.
std::optional<std::size_t> Pacer::judge_first(Clock::time_point now, std::size_t current,
                                              std::uint64_t cap) {
  starting_ = false;
  since_ = first_byte_;
  window_bytes_ = run_bytes_;
  return judge(now, current, cap, true);
}

std::optional<std::size_t> Pacer::judge(Clock::time_point now, std::size_t current,
                                        std::uint64_t cap, bool now_or_never) {
  const double window = std::chrono::duration<double>(now - since_).count();
  // The first judgement only tells a near line from a distant one, whose paces lie far
  // apart: half a window does.
  const double trips_long = before_ == 0 ? kWindowTrips / 2 : kWindowTrips;
  if (!now_or_never &&
      window < std::max(trips(trips_long, kShortestWindow), cap == 0 ? 0 : kCappedWindow))
    return {};
  const auto total = static_cast<std::uint64_t>(static_cast<double>(window_bytes_) / window);
  std::size_t next =
      connections_next({total, before_, current, previous_}, most_, spread_below_, cap);
  if (next < current && growing_) next = current;  // a change still paying more is kept
  if (next <= current) {
    settled_ = true;
    if (next == current) return {};
    return next;
  }
  before_ = total, previous_ = current;
  restart(now, next - current);
  return next;
}

std::uint64_t Pacer::piece_bytes(std::uint64_t base, std::uint64_t room,
                                 std::size_t connections) const {
  if (before_ == 0 || connections == 0) return base;
  const double each = static_cast<double>(before_) / static_cast<double>(connections);
  const auto wanted = static_cast<std::uint64_t>(each * kPieceTrips * round_trip_);
  return std::clamp(wanted, base, std::max(base, room / (2 * connections)));
}

std::uint64_t Fetcher::piece_bytes(std::uint64_t base, std::uint64_t room) {
  std::lock_guard lock(mutex_);
  return pacer_.piece_bytes(base, room, allowed_);
}

void Fetcher::measure(std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (auto next = pacer_.took(bytes, Pacer::Clock::now(), allowed_, source_.speed_cap()))
    grow(*next);
}

void Fetcher::answered(const Range& range) {
  std::lock_guard lock(mutex_);
  pacer_.answered(range.round_trip());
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
  most = std::max<std::size_t>(most, 1);
  const std::size_t current = std::clamp<std::size_t>(pace.current, 1, most);
  const bool changed = pace.before != 0 && pace.previous != 0 && pace.previous < current;
  // Half way back at the most: one window on a lossy line may be slow by chance, and a
  // large step taken back whole would leave such a line on a fraction of what it needs.
  if (changed && pace.total < pace.before + pace.before / 10)
    return std::min(std::max(pace.previous, current / 2), most);
  // Near the cap, the cap and not the line holds the run back.
  const std::uint64_t target = cap == 0 ? spread_below : std::min(spread_below, cap / 4 * 3);
  if (pace.total >= target || current >= most) return current;
  if (!changed) {
    const bool distant = pace.total <= target / 4;
    return std::min<std::size_t>(distant ? std::max<std::size_t>(current, 8) : current * 2, most);
  }
  // What the step paid, as a share of what as many connections as it added would bring
  // at the pace the run had before.
  const double gained =
      static_cast<double>(pace.total - pace.before) / static_cast<double>(pace.before);
  const double added =
      static_cast<double>(current - pace.previous) / static_cast<double>(pace.previous);
  const double paid = gained / added;
  if (paid >= 0.8) return std::min(current * 4, most);
  if (paid >= 0.4) return std::min(current * 2, most);
  return current;
}

void Fetcher::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void Fetcher::work() {
  std::unique_lock lock(mutex_);
  while (true) {
    // Fewer connections paid better: this one ends once its piece is in.
    if (live_ > allowed_) break;
    ++idle_;
    wake_.wait(lock, [&] { return stopping_ || closed_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || queue_.empty()) break;
    Piece piece = std::move(queue_.front());
    queue_.pop_front();
    if (allowed_ == 1) join_following(piece);
    auto active = active_.insert(active_.end(), Active{piece.blocks.front().sequence, {}});
    lock.unlock();
    fetch(piece, active->stop.get_token());
    piece = {};  // the response goes before the lock is taken again
    lock.lock();
    active_.erase(active);
  }
  --live_;
}

// A lone connection (a run taken back to one) asks for the queued pieces that follow on
// from `piece` in the same request: one request per piece would leave the line idle for
// a round trip each time. Called with the lock held.
void Fetcher::join_following(Piece& piece) {
  if (piece.opened) return;  // that response ends with the piece
  while (!queue_.empty() && !queue_.front().opened) {
    Piece& next = queue_.front();
    const PieceBlock& last = piece.blocks.back();
    const PieceBlock& first = next.blocks.front();
    if (first.sequence != last.sequence + 1 || first.start != piece.last() + 1) return;
    piece.blocks.insert(piece.blocks.end(), next.blocks.begin(), next.blocks.end());
    queue_.pop_front();
  }
}

// Reads the rest of a block, from `skip`, in slices whose bytes count for the pace as they
// come; `skip` follows what is in.
Result<void> Fetcher::read_block(Range& stream, std::span<char> bytes, std::size_t& skip) {
  while (skip < bytes.size()) {
    const std::span<char> part = bytes.subspan(skip, std::min(kPaceSlice, bytes.size() - skip));
    KV_CHECK(stream.read_exact(part));
    skip += part.size();
    measure(part.size());
  }
  return {};
}

// Reads the piece block by block into the line. A broken or stalled stream is given a
// second chance on a new connection (the broken one is closed with its transfer), from
// the byte it reached. True once the piece is in or of no more use; false when it was
// stopped first, the piece then holding what is left of it (its first block's bytes in
// already counted in opened_at). The response is gone when it returns.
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
      answered(*stream);
      skip = 0;
    }
    if (auto read = read_block(*stream, block.bytes, skip); !read) {
      if (stop.stop_requested()) return;
      stream.reset();
      if (!std::exchange(retried, true)) continue;
      line_.fault_at(block.sequence, std::move(read).error().with(msg::download_interrupted));
      return;
    }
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
