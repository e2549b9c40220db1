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
// each addition raises the pace.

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

// What a run's connections measured since its last change of their number.
struct Pace {
  std::uint64_t each;    // bytes per second of one connection while it reads
  std::uint64_t before;  // of all of them before the last change; 0: no change yet
  std::size_t current;   // connections now
};

// How many connections a run should use next. The target is the pace the run should
// reach together: `spread_below` (one near connection's pace), or three quarters of the
// speed cap `cap` when that is lower (0: no cap; the pace measured under a cap wavers
// around it). A connection that reads at its share of the target or faster shows that
// the disk or the check, not the line, holds the run back: more connections would only
// add threads and smaller TLS reads. A distant or throttled line needs several: as many
// as reach the target at each connection's pace (at least one more), never more than
// `most`, and no more once the last change did not raise the pace of all together by a
// tenth.
std::size_t connections_next(const Pace& pace, std::size_t most, std::uint64_t spread_below,
                             std::uint64_t cap);

// Judges a run's pace in windows of reading time, measured from each response's first
// byte (no request round trip, no handshake, no wait for room in the line: the disk or
// the check holding the run back shows as a fast line). A window closes once every
// connection has spent a twentieth of a second reading: a distant line is judged soon
// after its first byte, a near one not by one hiccup of a busy machine. Under a speed
// cap a window lasts half a second: the cap's bucket lets bytes through in bursts of
// up to a quarter second, so a shorter window may see a pause only.
class Pacer {
 public:
  static constexpr double kWindow = 0.05;
  static constexpr double kCappedWindow = 0.5;
  Pacer(std::size_t most, std::uint64_t spread_below) : most_(most), spread_below_(spread_below) {}

  // Every connection from the start, unmeasured (HttpSettings::spread_below UINT64_MAX).
  bool at_once() const { return spread_below_ == UINT64_MAX; }
  // Whether a window was judged yet.
  bool judged() const { return judged_; }
  // `bytes` took `seconds` of reading on one of `current` connections: the number of
  // connections the run should use from now on when it is another.
  std::optional<std::size_t> took(std::uint64_t bytes, double seconds, std::size_t current,
                                  std::uint64_t cap);

 private:
  std::size_t most_;
  std::uint64_t spread_below_;
  std::uint64_t window_bytes_ = 0;
  double window_seconds_ = 0;
  std::uint64_t before_ = 0;  // the pace of all connections together before the last change
  bool judged_ = false;
};

double seconds_since(std::chrono::steady_clock::time_point started);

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
  // No more pieces come: the threads end once the queue is empty.
  void close();

 private:
  struct Active {
    std::uint64_t first;  // sequence number of its first block
    std::stop_source stop;
  };
  void work();
  void fetch(Piece& piece, std::stop_token stop);
  void drop_from(std::uint64_t first_dropped);
  Result<void> start_connections();
  void measure(std::uint64_t bytes, double seconds);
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
  bool closed_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace kv::download
