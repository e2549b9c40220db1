#pragma once
// Fetching a long run of an archive's blocks over several connections. The fill stage
// cuts the run into pieces on block boundaries and hands them over in archive order;
// each connection takes the oldest piece nobody has taken, asks for its bytes with one
// range request and lets every block land in its slot of the line as it arrives. The
// line checks each block at once and writes them in order, so the order in which the
// connections finish does not matter.
//
// A piece whose stream breaks or stalls is asked for again, from the first block it
// did not deliver, once; a second failure ends the line at that block. Once the line
// ends before a piece, the piece is dropped and its transfer given up.
//
// How many connections a run uses is measured, not fixed: a run starts as one request
// that the fill stage reads, and goes over several connections only once its pace says
// the line, not the disk or the check, holds it back (Pacer); more are added while
// each step raises the pace, and a step that did not is taken back.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "download/line.hpp"
#include "download/source.hpp"
#include "release/manifest.hpp"

namespace kv::download {

struct PieceBlock {
  std::uint64_t sequence;  // in the line
  std::uint64_t start;     // archive offset
  std::span<char> bytes;   // its slot, filled by the connection
};

struct Piece {
  std::vector<PieceBlock> blocks;  // consecutive in the archive
  // The response to the piece's request when the fill stage has opened it already.
  std::optional<Range> opened;
  std::size_t opened_at = 0;  // bytes of the first block that response has passed already
  std::uint64_t last() const { return blocks.back().start + blocks.back().bytes.size() - 1; }
};

// What a run's connections delivered together in one window, beside what they delivered
// in the window before the last change of their number.
struct Pace {
  std::uint64_t total;   // bytes per second of all of them together
  std::uint64_t before;  // the same before the last change; 0: no change yet
  std::size_t current;   // connections now
  std::size_t previous;  // connections before the last change; 0: no change yet
};

// How many connections a run should use next. The target is the pace the run should
// reach together: `spread_below` (one near connection's pace), or three quarters of the
// speed cap `cap` when that is lower (0: no cap). A run at the target or faster shows
// that the disk, the check or the cap, not the line, holds it back: more connections
// would only add handshakes, memory and a bigger share of a shared line.
//
// Below it the run grows in steps whose size follows what the last one paid: the first
// goes to two, or to eight when one connection brings a quarter of the target or less (a
// distant or throttled line, where proving the connections a few at a time would take
// most of the download, each step being a few round trips long); a
// step that raised the pace nearly in proportion to the connections it added is followed
// by one four times as large, one that paid half as much by one twice as large, one that
// paid less by none. A step that did not raise the pace of all together by a tenth is
// taken back, half way at the most. Never past `most`.
std::size_t connections_next(const Pace& pace, std::size_t most, std::uint64_t spread_below,
                             std::uint64_t cap);

// Judges a run's pace on the bytes all its connections deliver together, in windows of
// wall-clock time. A window opens only once the connections are past their start: after
// each change the new ones need a handshake and a request (a few round trips), and every
// connection then goes through TCP's slow start, whose pace doubles with each round trip;
// judged then, a change would look as if it did not pay. So the pacer waits until as many
// responses as connections were added have begun, then watches the pace in ticks of one
// round trip and opens the window at the first tick that did not grow by half (eight
// round trips at the most: on a lossy line the pace goes on growing slowly for long, and
// a change whose pace still grew then is kept whatever its window says).
// After a change the pace that grows is what the connections bring beyond the pace
// before it: the old connections' steady share would hide the new ones' slow start.
//
// A window lasts a few round trips, so a lossy line is judged on more than one loss; the
// first, which only tells a near line from a distant one whose paces lie far apart, half
// as long, and it comes a third of a second after the first byte at the latest: a line
// whose slow start lasts longer is a distant one (a few round trips of 50 ms are over by
// then), and waiting for its end there would leave it on one connection for seconds. It lasts a
// twentieth of a second at least, so a near line is not judged by one hiccup of a busy machine, and
// half a second at least under a speed cap, whose bucket lets bytes through in bursts. Once a
// judgement keeps the number or takes a step back, the run keeps it.
class Pacer {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kShortestTick = 0.025;
  static constexpr double kShortestWindow = 0.05;
  static constexpr double kCappedWindow = 0.5;
  // However the pace grows and whoever answered, the start ends after this many round
  // trips, this many seconds at least.
  static constexpr double kLongestStart = 8, kLongestStartSeconds = 0.5;
  static constexpr double kWindowTrips = 4;
  // The first judgement comes this many seconds after the first byte at the latest.
  static constexpr double kFirstJudgement = 0.3;
  Pacer(std::size_t most, std::uint64_t spread_below) : most_(most), spread_below_(spread_below) {}

  // Every connection from the start, unmeasured (HttpSettings::spread_below UINT64_MAX).
  bool at_once() const { return spread_below_ == UINT64_MAX; }
  // How many bytes the pieces of `connections` connections should hold: `base` at least,
  // and as many as one of them brings in kPieceTrips round trips at the pace measured
  // last, within two pieces per connection in `room`. Each piece waits a round trip for
  // its answer while its connection brings nothing, so on a line whose round trip is
  // long against a piece the connections sit idle for much of the time; a few
  // connections have room for longer pieces.
  std::uint64_t piece_bytes(std::uint64_t base, std::uint64_t room, std::size_t connections) const;
  static constexpr double kPieceTrips = 16;
  // Whether the number of connections is final.
  bool settled() const { return settled_ || most_ <= 1 || at_once(); }
  // A response answered `seconds` after its request: the round trip, whose shortest sets
  // how long ticks and windows last.
  void answered(double seconds);
  // `bytes` arrived at `now` on one of `current` connections: the number of connections
  // the run should use from now on when it is another.
  std::optional<std::size_t> took(std::uint64_t bytes, Clock::time_point now, std::size_t current,
                                  std::uint64_t cap);

 private:
  double trips(double count, double shortest) const;
  bool started(Clock::time_point now);
  std::optional<std::size_t> judge(Clock::time_point now, std::size_t current, std::uint64_t cap,
                                   bool now_or_never = false);
  std::optional<std::size_t> judge_first(Clock::time_point now, std::size_t current,
                                         std::uint64_t cap);
  void restart(Clock::time_point now, std::size_t added);

  std::size_t most_;
  std::uint64_t spread_below_;
  double round_trip_ = 0;  // 0: none seen yet
  bool begun_ = false;
  bool starting_ = true;     // the connections are not past their start yet
  std::size_t added_ = 0;    // connections added by the last change
  std::size_t answers_ = 0;  // responses that began since
  bool growing_ = false;     // the pace after the change still grew when the start ended
  Clock::time_point since_;  // of the start, then of the window
  Clock::time_point tick_;
  std::uint64_t tick_bytes_ = 0;
  double tick_pace_ = 0;  // of the last whole tick
  std::uint64_t window_bytes_ = 0;
  Clock::time_point first_byte_;
  std::uint64_t run_bytes_ = 0;  // since the first byte, until the first judgement
  std::uint64_t before_ = 0;     // the pace of all connections together before the last change
  std::size_t previous_ = 0;
  bool settled_ = false;
};

// Bytes a connection reads at a time while its pace is judged, so that even on a slow
// line a tick of a round trip sees many reads and its pace is not a count of one or two.
constexpr std::size_t kPaceSlice = 64 * 1024;

class Fetcher {
 public:
  // Up to `connections` threads, started as pieces come: all of them at once, or as
  // spread_from() and the measured pace allow.
  Fetcher(const Source& source, const release::Release& release, BlockLine& line,
          std::size_t connections);
  // Gives up every transfer and joins every thread.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Queues a piece whose blocks are in the line already, incomplete.
  Result<void> add(Piece piece);
  // Whether runs go over several connections: from the start, or since spread_from().
  bool spreading();
  // A run that started on one stream outside the fetcher (the fill stage's) goes on over
  // `connections`, its pace judged on from `pacer`'s.
  void spread_from(std::size_t connections, const Pacer& pacer);
  // How many bytes the next pieces should hold (Pacer::piece_bytes).
  std::uint64_t piece_bytes(std::uint64_t base, std::uint64_t room);
  // No more pieces come: the threads end once the queue is empty.
  void close();

 private:
  struct Active {
    std::uint64_t first;  // sequence number of its first block
    std::stop_source stop;
  };
  void work();
  void join_following(Piece& piece);
  void fetch(Piece& piece, std::stop_token stop);
  Result<void> read_block(Range& stream, std::span<char> bytes, std::size_t& skip);
  void drop_from(std::uint64_t first_dropped);
  Result<void> start_connections();
  void measure(std::uint64_t bytes);
  void answered(const Range& range);
  void grow(std::size_t connections);

  const Source& source_;
  const release::Release& release_;
  BlockLine& line_;
  const std::size_t connections_;
  Pacer pacer_;
  std::size_t allowed_;
  bool told_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Piece> queue_;
  std::list<Active> active_;
  std::size_t idle_ = 0;
  std::size_t live_ = 0;  // threads working or waiting for a piece
  bool closed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kv::download
