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
  std::uint64_t last() const { return blocks.back().start + blocks.back().bytes.size() - 1; }
};

class Fetcher {
 public:
  // Up to `connections` threads, started as pieces come.
  Fetcher(const Source& source, const release::Release& release, BlockLine& line,
          std::size_t connections);
  // Gives up every transfer and joins every thread.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Queues a piece whose blocks are in the line already, incomplete.
  Result<void> add(Piece piece);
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

  const Source& source_;
  const release::Release& release_;
  BlockLine& line_;
  const std::size_t connections_;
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
